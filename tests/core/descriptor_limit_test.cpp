// The agent's descriptor limit: the soft limit goes up to the hard one, and what the process was
// started with is kept for the programs it starts.
#include "core/descriptor_limit.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class DescriptorLimitTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before_), 0); }
    void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &before_); }
    rlimit before_{};
};

TEST_F(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit low = before_;
    low.rlim_cur = std::min<rlim_t>(before_.rlim_max, 100);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    const auto limit = raise_descriptor_limit();
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->inherited.rlim_cur, low.rlim_cur);
    EXPECT_EQ(limit->now.rlim_cur, before_.rlim_max);
    EXPECT_TRUE(limit->raised.ok()) << limit->raised.error().text;
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, before_.rlim_max);
    EXPECT_EQ(now.rlim_max, before_.rlim_max);
}

TEST_F(DescriptorLimitTest, ALimitAlreadyAtTheHardOneStays) {
    rlimit full = before_;
    full.rlim_cur = before_.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
    const auto limit = raise_descriptor_limit();
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->inherited.rlim_cur, limit->now.rlim_cur);
    EXPECT_TRUE(limit->raised.ok());
}

}  // namespace
