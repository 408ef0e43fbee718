// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv)
{
    // A daemon that dies mid-test must fail that test, not end the run.
    signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
