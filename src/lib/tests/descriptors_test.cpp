// The program's start raises its soft limit of open descriptors to the hard one.

#include "lib/app.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace corvane::lib {
namespace {

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    // A desktop session's usual start, lower here so that any hard limit is above it.
    limit.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    auto raised = raise_descriptor_limit();
    ASSERT_TRUE(raised) << raised.error().full();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, limit.rlim_max);
    EXPECT_EQ(*raised, static_cast<std::uint64_t>(limit.rlim_max));
}

}  // namespace
}  // namespace corvane::lib
