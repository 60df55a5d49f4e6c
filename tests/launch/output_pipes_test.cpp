// One wait and read of a child's two output pipes beside the descriptor that wakes the wait.
#include "launch/output_pipes.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "support/param_names.h"

namespace {

// Its read end, then its write end.
std::array<UniqueFd, 2> pipe_ends() {
    std::array<int, 2> ends{-1, -1};
    EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

void write_all(const UniqueFd& fd, const std::string& text) {
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

struct PipesCase {
    const char* what;
    std::string out;     // written to standard output before the wait
    std::string err;     // written to standard error before the wait
    bool close_out;      // the writer of standard output closed before the wait
    bool close_err;      // the writer of standard error closed before the wait
    bool wake;           // the wake descriptor readable before the wait
    int rounds;          // waits and reads (a pipe's end is seen once what it held is read)
    bool expected_open;  // any_open() after the reads
};

class OutputPipesTest : public ::testing::TestWithParam<PipesCase> {};

// What each pipe gave lands under its own index; a pipe whose writer has gone is closed.
TEST_P(OutputPipesTest, ReadsEachReadyPipeIntoItsOwnText) {
    const auto& c = GetParam();
    auto out = pipe_ends();
    auto err = pipe_ends();
    auto wake = pipe_ends();
    write_all(out[1], c.out);
    write_all(err[1], c.err);
    if (c.close_out) {
        out[1].reset();
    }
    if (c.close_err) {
        err[1].reset();
    }
    if (c.wake) {
        write_all(wake[1], "x");
    }

    OutputPipes pipes(out[0].get(), err[0].get());
    std::array<std::string, 2> read;
    for (int round = 0; round < c.rounds; ++round) {
        ASSERT_GT(pipes.wait(wake[0].get()), 0);
        EXPECT_EQ(pipes.woken(), c.wake);
        pipes.read_ready([&read](std::size_t i, std::string_view bytes) { read[i].append(bytes); });
    }
    EXPECT_EQ(read[0], c.out);
    EXPECT_EQ(read[1], c.err);
    EXPECT_EQ(pipes.any_open(), c.expected_open);
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, OutputPipesTest,
    ::testing::ValuesIn(std::vector<PipesCase>{
        {"output only", "lines\n", "", false, false, false, 1, true},
        {"error only", "", "Address already in use\n", false, false, false, 1, true},
        {"both", "out", "err", false, false, false, 1, true},
        {"both ended", "last out", "last err", true, true, false, 2, false},
        {"one ended, the other open", "", "still here", true, false, false, 1, true},
        {"woken with output waiting", "out", "", false, false, true, 1, true},
    }),
    name_of<PipesCase>);

TEST(OutputPipes, WithoutPipesNothingIsOpenAndOnlyTheWakeIsWaitedFor) {
    auto wake = pipe_ends();
    OutputPipes pipes(-1, -1);
    EXPECT_FALSE(pipes.any_open());
    write_all(wake[1], "x");
    ASSERT_EQ(pipes.wait(wake[0].get()), 1);
    EXPECT_TRUE(pipes.woken());
}

}  // namespace
