// SPDX-License-Identifier: MIT
#ifndef TARNLINK_EXPORT_H
#define TARNLINK_EXPORT_H

// The library is built with hidden visibility; only the classes marked with
// this macro form its ABI.
#if defined(TARNLINK_BUILDING_LIBRARY)
#define TARNLINK_EXPORT __attribute__((visibility("default")))
#else
#define TARNLINK_EXPORT
#endif

#endif
