#include <gtest/gtest.h>

#include "TestKit.h"

// Every test binary captures the log from the start.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testkit::CapturingAppender::Instance();
    return RUN_ALL_TESTS();
}
