// The one result type: a value or an Error, and the words of a failed system call.
#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

namespace {

TEST(Result, HoldsTheValue) {
    Result<std::unique_ptr<int>> result = std::make_unique<int>(7);
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(result);
    EXPECT_EQ(**result, 7);
    std::unique_ptr<int> taken = std::move(*result);
    EXPECT_EQ(*taken, 7);
}

TEST(Result, HoldsTheError) {
    const Result<std::string> result = Error{EAGAIN, "fork: try again"};
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error().code, EAGAIN);
    EXPECT_EQ(result.error().text, "fork: try again");
}

TEST(Result, OfVoidIsSuccessOrAnError) {
    const Result<void> done;
    EXPECT_TRUE(done.ok());
    const Result<void> failed = Error{0, "record: the host name holds a line break"};
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "record: the host name holds a line break");
}

// As std::system_error words it, which the logs and the rank reports have always shown.
TEST(Result, ErrnoErrorNamesTheOperationThenTheCause) {
    const Error error = errno_error(EMFILE, "timerfd_create");
    EXPECT_EQ(error.code, EMFILE);
    EXPECT_EQ(error.text,
              std::string("timerfd_create: ") + std::generic_category().message(EMFILE));
    EXPECT_EQ(error.text,
              std::system_error(EMFILE, std::generic_category(), "timerfd_create").what());
}

}  // namespace
