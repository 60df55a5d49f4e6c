// lldb-server's output after the launch probe: read as it comes, so the writer never blocks on a
// full pipe, and logged line by line at debug level, what the probe already read first.
#include "launch/output_drain.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"
#include "support/collection_test_support.h"
#include "support/temp_dir.h"

namespace {

using collection_test::eventually;
using test_support::TempDir;

// Each end is owned on its own, so a test can move the read end into the drain and later close the
// write end to produce end of file.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe() {
    std::array<int, 2> fds{};
    EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    // write() may take fewer bytes than it is offered, so the rest is offered again. The pipe is
    // blocking: when it is full, the call waits until somebody reads.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

class OutputDrainTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(agent_log::config_logging(log_path(), true)); }
    void TearDown() override { agent_log::reset_logging(); }

    std::string log_path() const { return (dir_.path() / "agent.log").string(); }
    std::string log_text() const {
        std::ifstream in(log_path());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The drain logs while the test goes on, so the file is read again from its start until the
    // text turns up. The long limit is there for slow machines; a passing check returns as soon as
    // it matches.
    bool log_has(const std::string& line) {
        return eventually([&] { return log_text().find(line) != std::string::npos; },
                          std::chrono::seconds(60));
    }

    TempDir dir_;
};

TEST_F(OutputDrainTest, LogsWhatTheProbeReadFirstThenEachLineAsItComes) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    // "partial " has no line break, so it must be kept until "line\n" arrives through the pipe.
    // The two are then logged as the single line "partial line".
    OutputDrain drain(std::move(out.read), std::move(err.read), "probe line\npartial ",
                      "probe error\n");
    EXPECT_TRUE(log_has("lldb-server stdout: probe line"));
    EXPECT_TRUE(log_has("lldb-server stderr: probe error"));
    write_all(out.write.get(), "line\nnext line\n");
    write_all(err.write.get(), "warning: something\n");
    EXPECT_TRUE(log_has("lldb-server stdout: partial line"));
    EXPECT_TRUE(log_has("lldb-server stdout: next line"));
    EXPECT_TRUE(log_has("lldb-server stderr: warning: something"));
}

TEST_F(OutputDrainTest, APipeThatClosesHasItsUnfinishedLastLineLogged) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    OutputDrain drain(std::move(out.read), std::move(err.read), "", "");
    write_all(out.write.get(), "whole\nno line break at the end");
    out.write.reset();
    EXPECT_TRUE(log_has("lldb-server stdout: whole"));
    // Standard output has already been closed by now; the end of one pipe must not stop the
    // reading of the other.
    write_all(err.write.get(), "last words");
    err.write.reset();
    EXPECT_TRUE(log_has("lldb-server stdout: no line break at the end"));
    EXPECT_TRUE(log_has("lldb-server stderr: last words"));
}

TEST_F(OutputDrainTest, AWriterOfMoreThanAPipeHoldsNeverBlocks) {
    Pipe out = make_pipe();
    // An empty descriptor stands for standard error: the drain has to work with one pipe alone.
    OutputDrain drain(std::move(out.read), UniqueFd(), "", "");
    // Blocking writes of four times a default pipe's capacity: they return only when read.
    const std::string line(1023, 'x');
    // Each line is 1023 characters and a line break, 1024 bytes; 256 of them make 262144 bytes,
    // against the 65536 a Linux pipe holds by default.
    for (int i = 0; i < 256; ++i) {
        write_all(out.write.get(), line + "\n");
    }
    write_all(out.write.get(), "the end\n");
    EXPECT_TRUE(log_has("lldb-server stdout: the end"));
}

TEST_F(OutputDrainTest, ALineWithoutBreaksIsLoggedInPieces) {
    Pipe out = make_pipe();
    OutputDrain drain(std::move(out.read), UniqueFd(), "", "");
    // 65536 characters without a line break: some of them must be logged before any break or end
    // of file comes. The last check looks for "tail" directly after the prefix, so the pieces have
    // to use up the 'y's exactly, and the tail must wait for the close to be logged.
    write_all(out.write.get(), std::string(64 * 1024, 'y') + "tail");
    EXPECT_TRUE(log_has("lldb-server stdout: yyyy"));
    out.write.reset();
    EXPECT_TRUE(log_has("lldb-server stdout: tail"));
}

TEST_F(OutputDrainTest, StopsWhileThePipesAreStillOpen) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    {
        // The inner scope ends the drain while both write ends are still open. Its destructor
        // therefore cannot wait for end of file, which would never come.
        OutputDrain drain(std::move(out.read), std::move(err.read), "", "");
        write_all(out.write.get(), "before the stop\n");
        EXPECT_TRUE(log_has("lldb-server stdout: before the stop"));
    }
    // The read ends have gone with the drain.
    pollfd writer{out.write.get(), POLLOUT, 0};
    // Linux reports POLLERR on a pipe's write end once no read end is open. The time-out is 0, so
    // the read end must already be closed when the destructor returns.
    ASSERT_EQ(::poll(&writer, 1, 0), 1);
    EXPECT_NE(writer.revents & POLLERR, 0);
}

}  // namespace
