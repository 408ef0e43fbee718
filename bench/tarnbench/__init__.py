# SPDX-License-Identifier: MIT
"""The rows of bench/run.py, one module per family; common.py is what they share."""
