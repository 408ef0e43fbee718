// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <thread>

#include "TestKit.h"

// Every test binary captures the log from the start.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testkit::CapturingAppender::Instance();
    // The first thread of a process may start a sanitizer's own helper
    // thread; start it now so that it is part of every test's baseline.
    std::thread([] {}).join();
    return RUN_ALL_TESTS();
}
