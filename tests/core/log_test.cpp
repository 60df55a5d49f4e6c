/*
 * Tests the agent_log logger by writing records through the LOG_ macros and reading back what
 * reached the log file, standard output and standard error. Before config_logging succeeds,
 * warnings and errors go out as bare text; afterwards records are lines of a fixed layout, which
 * parse takes apart. The logger's set-up, descriptors 1 and 2 and the time zone belong to the
 * whole process, so the Logging fixture resets the logger after each test and Capture puts a
 * redirected descriptor back. The table at the end checks one_line, the escaping and cutting of
 * text, without any log file.
 */
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
// GCC 12 warns inside <regex> under the sanitizers (maybe-uninitialized, a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using ::testing::HasSubstr;

// A file that does not exist gives the same empty string as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The line break at the end of the text adds no element, but an empty line in between counts:
// "a\n\n" gives "a" and "".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Sends what the process writes to fd (1 or 2) into a file while it lives.
class Capture {
  public:
    explicit Capture(int fd, const fs::path& target) : fd_(fd), path_(target) {
        // Text still in the stdio buffer was written before the capture and has to leave through
        // the old descriptor, or it would turn up in the target file.
        flush();
        // O_APPEND matters when the target is also the log file: each write goes to the current
        // end, so the two writers do not overwrite each other.
        int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // The duplicate keeps the original destination open while fd_ points to the file. It is
        // also what restore() needs to undo the redirection.
        saved_ = ::dup(fd_);
        ::dup2(file, fd_);
        ::close(file);
    }
    // Also gives the descriptor back when an ASSERT leaves the test early.
    ~Capture() { restore(); }
    // Two copies would hold the same saved descriptor, and each would put it back and close it.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Ends the capture, since the file is complete only after the flush in restore(). Later output
    // goes to the original destination again, and a second call just reads the file once more.
    std::string text() {
        restore();
        return read_file(path_);
    }

  private:
    void flush() { std::fflush(fd_ == 1 ? stdout : stderr); }
    void restore() {
        // saved_ is -1 once the descriptor has been put back, so text() followed by the destructor
        // restores only once.
        if (saved_ >= 0) {
            // The buffered rest still belongs to the capture and must be written before the
            // descriptor is switched.
            flush();
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
    }
    int fd_;
    int saved_ = -1;
    fs::path path_;
};

// A scratch directory and the logger back in its state before set-up after each test.
class Logging : public ::testing::Test {
  protected:
    // The body of a destructor runs before the members are destroyed, so the logger is reset while
    // dir_ still exists.
    ~Logging() override { agent_log::reset_logging(); }
    fs::path path(const char* name) const { return dir_.path() / name; }

    test_support::TempDir dir_{"log_test_"};
};

// The line layout, with the time stamp, the process id, the thread, the place and the message
// as groups.
const std::regex LINE(
    R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}),(\d{3})\] \[(DEBUG|INFO|WARNING|ERROR)\] )"
    R"(\[processID:(\d+)\] \[([^\]]+)\] \[([^:\]]+):([^:\]]+):(\d+)\] (.*)$)");

// The fields stand in the order of the groups in LINE, because parse fills them by position.
struct Line {
    std::string stamp, millis, level, pid, thread, unit, function, line, message;
};

// The whole text has to match, not just a part of it. On a mismatch the test is marked as failed
// but goes on with empty fields, so the comparisons that follow fail too instead of crashing. The
// groups point into text and are copied into strings on return.
Line parse(const std::string& text) {
    std::smatch m;
    if (!std::regex_match(text, m, LINE)) {
        ADD_FAILURE() << "not a log line: [" << text << "]";
        return {};
    }
    return {m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9]};
}

int written_at_line = 0;

// The assignment and the macro must share one source line, so that __LINE__ is the number the
// record carries. The formatter is switched off because it would split them.
void write_info(const std::string& word) {
    // clang-format off
    written_at_line = __LINE__; LOG_INFO("hello {} and {}", word, 42);
    // clang-format on
}

TEST_F(Logging, BeforeSetUpOnlyWarningsAndErrorsGoBareToStandardError) {
    Capture out(1, path("out"));
    Capture err(2, path("err"));
    LOG_DEBUG("debug {}", 1);
    LOG_INFO("info {}", 2);
    LOG_WARNING("Recieved signal[{}]", 15);
    LOG_ERROR("plain text without placeholders");
    LOG_ERROR("{}", "");
    // The last record is an empty message and still ends its line, hence the two line breaks at
    // the end.
    EXPECT_EQ(err.text(), "Recieved signal[15]\nplain text without placeholders\n\n");
    EXPECT_EQ(out.text(), "");
}

TEST_F(Logging, LineLayoutAfterSetUp) {
    ASSERT_TRUE(agent_log::config_logging(path("agent.log").string()));
    write_info("world");

    auto lines = lines_of(read_file(path("agent.log")));
    ASSERT_EQ(lines.size(), 1u);
    Line line = parse(lines[0]);
    EXPECT_EQ(line.level, "INFO");
    EXPECT_EQ(line.pid, std::to_string(::getpid()));
    EXPECT_EQ(line.thread, "MainThread");
    // The unit is the name of this source file without its directory and extension.
    EXPECT_EQ(line.unit, "log_test");
    EXPECT_EQ(line.function, "write_info");
    EXPECT_EQ(line.line, std::to_string(written_at_line));
    EXPECT_EQ(line.message, "hello world and 42");
}

TEST_F(Logging, TimeStampIsLocalTimeWithMillisecondsCut) {
    // An offset with minutes shows a stamp made in UTC or another zone.
    const char* old_tz = std::getenv("TZ");
    // Copied because setenv may overwrite the text that getenv points to. After that, old_tz only
    // tells whether the variable was set at all.
    std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "XYZ-05:45", 1);
    ::tzset();
    ASSERT_TRUE(agent_log::config_logging(path("agent.log").string()));

    using namespace std::chrono;
    // Both limits are cut to milliseconds just as the stamp should be. If everything happens
    // between .3456 and .3458 seconds, all three read 345, whereas a stamp rounded to 346 would
    // lie above the upper limit.
    auto before = time_point_cast<milliseconds>(system_clock::now());
    LOG_WARNING("now");
    auto after = time_point_cast<milliseconds>(system_clock::now());

    // Builds the expected stamp independently of the logger: the whole seconds as local time, then
    // the remainder padded to three digits, so 7 milliseconds become ",007".
    auto stamp_of = [](time_point<system_clock, milliseconds> t) {
        std::time_t seconds = system_clock::to_time_t(
            time_point_cast<system_clock::duration>(time_point_cast<std::chrono::seconds>(t)));
        std::tm tm{};
        ::localtime_r(&seconds, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        char millis[8];
        std::snprintf(millis, sizeof millis, ",%03d",
                      static_cast<int>(t.time_since_epoch().count() % 1000));
        return std::string(text) + millis;
    };
    std::string low = stamp_of(before);
    std::string high = stamp_of(after);

    // Restored before the assertions below, since a failing ASSERT leaves the function. A variable
    // that was unset is removed again, because an empty TZ does not mean the same as none.
    if (old_tz) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    auto lines = lines_of(read_file(path("agent.log")));
    ASSERT_EQ(lines.size(), 1u);
    Line line = parse(lines[0]);
    std::string stamp = line.stamp + "," + line.millis;
    // Same width and order, so text order is time order (within one day's format).
    EXPECT_LE(low, stamp);
    EXPECT_LE(stamp, high);
    // rfind with position 0 only looks at the start of the line, so this is a test for a prefix.
    EXPECT_EQ(lines[0].rfind(stamp + "] [WARNING] ", 0), 0u) << "no '[' before the stamp";
}

TEST_F(Logging, LevelNamesAndDebugMode) {
    Capture out(1, path("out"));
    Capture err(2, path("err"));
    ASSERT_TRUE(agent_log::config_logging(path("agent.log").string(), true));
    LOG_DEBUG("d");
    LOG_INFO("i");
    LOG_WARNING("w");
    LOG_ERROR("e");

    std::vector<std::string> levels;
    for (const std::string& text : lines_of(read_file(path("agent.log")))) {
        Line line = parse(text);
        levels.push_back(line.level + " " + line.message);
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"DEBUG d", "INFO i", "WARNING w", "ERROR e"}));
    // In debug mode standard output receives the very same lines as the file, byte for byte.
    EXPECT_EQ(out.text(), read_file(path("agent.log")));
    EXPECT_EQ(err.text(), "") << "nothing goes to standard error after set-up";
}

// The counterpart of the test above: with debug off the DEBUG record is dropped everywhere, and
// the others reach only the file.
TEST_F(Logging, WithoutDebugNoDebugRecordsAndNothingOnStandardOutput) {
    Capture out(1, path("out"));
    Capture err(2, path("err"));
    ASSERT_TRUE(agent_log::config_logging(path("agent.log").string(), false));
    LOG_DEBUG("d");
    LOG_INFO("i");
    LOG_ERROR("e");

    auto lines = lines_of(read_file(path("agent.log")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(parse(lines[0]).message, "i");
    EXPECT_EQ(parse(lines[1]).message, "e");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
}

TEST_F(Logging, DebugWritesEachRecordToStandardOutputFirstThenToTheFile) {
    // Standard output appends to the log file itself: the order of the writes shows in it.
    fs::path log = path("agent.log");
    Capture out(1, log);
    ASSERT_TRUE(agent_log::config_logging(log.string(), true));
    LOG_INFO("first");
    LOG_DEBUG("second");
    // Called for its effect: it flushes standard output and puts it back, so the file is complete
    // before it is read.
    out.text();

    auto lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 4u);
    // Equal neighbours show that both copies of a record are written before the next record
    // starts. If standard output held its copies back, the file would read first, second, first,
    // second.
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(lines[2], lines[3]);
    EXPECT_EQ(parse(lines[0]).message, "first");
    EXPECT_EQ(parse(lines[2]).message, "second");
}

// The name belongs to the thread that sets it: neither the later thread nor the main one takes it
// over, and a thread without a name logs as MainThread. Each thread is joined before the next
// record is written, which fixes the order of the lines.
TEST_F(Logging, SecondThreadLogsUnderItsName) {
    ASSERT_TRUE(agent_log::config_logging(path("agent.log").string()));
    std::string name;
    std::thread worker([&name] {
        name = agent_log::next_thread_name("report");
        agent_log::set_thread_name(name);
        LOG_INFO("from the worker");
    });
    worker.join();
    std::thread unnamed([] { LOG_INFO("from a thread without a name"); });
    unnamed.join();
    LOG_INFO("from main");

    auto lines = lines_of(read_file(path("agent.log")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(name, ::testing::MatchesRegex(R"(Thread-[0-9]+ \(report\))"));
    EXPECT_EQ(parse(lines[0]).thread, name);
    EXPECT_EQ(parse(lines[1]).thread, "MainThread");
    EXPECT_EQ(parse(lines[2]).thread, "MainThread");
}

// The counter runs on through the whole process and other tests may have taken numbers already. So
// only the step from n to n + 1 is checked, not fixed values.
TEST(ThreadNames, NumberedInCallOrder) {
    std::string first = agent_log::next_thread_name("a");
    std::string second = agent_log::next_thread_name("handle");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, std::regex(R"(Thread-([0-9]+) \(a\))")));
    int n = std::stoi(m[1]);
    EXPECT_GE(n, 1);
    EXPECT_EQ(second, "Thread-" + std::to_string(n + 1) + " (handle)");
}

// A file that belongs to a unit of another name.
#undef LOG_UNIT
// A macro's text is expanded where it is used, so this name applies to the LOG_ calls from here up
// to the next redefinition, which is just the one in log_as_agent.
#define LOG_UNIT "agent"
void log_as_agent() {
    LOG_WARNING("as agent");
}
#undef LOG_UNIT
// Makes the records of the remaining tests carry this file's name again.
#define LOG_UNIT __FILE__

TEST_F(Logging, UnitNamedByLogUnit) {
    ASSERT_TRUE(agent_log::config_logging(path("agent.log").string()));
    log_as_agent();
    auto lines = lines_of(read_file(path("agent.log")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse(lines[0]).unit, "agent");
    EXPECT_EQ(parse(lines[0]).function, "log_as_agent");
}

TEST_F(Logging, FileIsOpenedAtOnceForAppendingAndNotInherited) {
    fs::path log = path("agent.log");
    // The temporary stream is closed at the end of this statement, so the line is in the file
    // before the logger opens it.
    std::ofstream(log) << "earlier line\n";
    ASSERT_TRUE(agent_log::config_logging(log.string()));
    EXPECT_EQ(read_file(log), "earlier line\n");

    fs::path absent = path("new.log");
    agent_log::reset_logging();
    ASSERT_TRUE(agent_log::config_logging(absent.string()));
    EXPECT_TRUE(fs::exists(absent)) << "created before the first record";

    // The descriptor must not leak into lldb-server and the workload.
    const std::vector<int> found = descriptors_open_on(absent);
    for (const int fd : found) {
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "log file descriptor " << fd;
    }
    // Without this check the loop above would also pass if no descriptor had been found.
    EXPECT_GE(found.size(), 1U);

    agent_log::reset_logging();
    ASSERT_TRUE(agent_log::config_logging(log.string()));
    // Bytes outside ASCII must reach the file unchanged, unlike control characters, which are
    // escaped.
    LOG_INFO("UTF-8 \xC3\xA4\xE2\x82\xAC");
    auto lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(parse(lines[1]).message, "UTF-8 \xC3\xA4\xE2\x82\xAC");
}

// Fails in two ways, with a missing parent directory and with a path that is itself a directory.
// Afterwards the rules from before set-up still hold: INFO is dropped and a warning goes out bare.
TEST_F(Logging, FileThatCannotBeOpenedLeavesLoggingAsItWas) {
    Capture err(2, path("err"));
    EXPECT_FALSE(agent_log::config_logging(path("missing/agent.log").string()));
    EXPECT_FALSE(agent_log::config_logging(dir_.path().string()));  // a directory
    LOG_INFO("dropped");
    LOG_WARNING("still bare");
    EXPECT_EQ(err.text(), "still bare\n");
}

// The error is the line the agent logs when its log file cannot be opened.
TEST_F(Logging, TheErrorNamesTheFileAndTheCause) {
    const std::string missing = path("missing/agent.log").string();
    const auto logging = agent_log::config_logging(missing);
    ASSERT_FALSE(logging.ok());
    EXPECT_EQ(logging.error().code, ENOENT);
    EXPECT_EQ(logging.error().text,
              "Cannot open the log file " + missing + ": " + std::strerror(ENOENT));
}

// /dev/full can be opened, but every write to it fails for lack of space. Debug mode is needed in
// the first half, as otherwise no record would go to standard output.
TEST_F(Logging, RecordThatCannotBeWrittenIsLostQuietly) {
    // Standard output on a full device: the file still gets every record.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    std::fflush(stdout);
    int saved = ::dup(1);
    ::dup2(full, 1);
    ::close(full);
    Capture err(2, path("err"));
    ASSERT_TRUE(agent_log::config_logging(path("agent.log").string(), true));
    EXPECT_NO_THROW(LOG_INFO("one"));
    EXPECT_NO_THROW(LOG_ERROR("two"));
    // The failed writes leave the error flag set on stdout, and it would stay set for the tests
    // that follow.
    std::clearerr(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(lines_of(read_file(path("agent.log"))).size(), 2u);

    // The log file itself on a full device.
    agent_log::reset_logging();
    // Set-up succeeds because only writing fails, not opening. The records are lost without an
    // exception and without a word on standard error.
    ASSERT_TRUE(agent_log::config_logging("/dev/full"));
    EXPECT_NO_THROW(LOG_INFO("lost"));
    EXPECT_NO_THROW(LOG_ERROR("lost too"));
    EXPECT_EQ(err.text(), "");
}

// Peer text inside a record: a line break cannot start a forged record, and a flood of text is
// cut. Every record stays one line of the layout above.
TEST_F(Logging, PeerTextCannotForgeOrFloodTheLog) {
    ASSERT_TRUE(agent_log::config_logging(path("agent.log").string()));
    // Holds a line break followed by a complete, valid record header. Written as it is, it would
    // add a line that parse accepts; escaped, it stays inside the first record.
    const std::string forged =
        "x\n2026-01-01 00:00:00,000] [ERROR] [processID:1] [MainThread] [agent:f:1] forged\r\t\x1b"
        "[31m\x7f";
    LOG_WARNING("Skipped {}", forged);
    LOG_WARNING("Skipped {}", agent_log::peer_text(std::string(100000, 'a')));
    // Here no peer_text is involved: the record itself is cut at MAX_RECORD_BYTES, counted on the
    // message without its header, which leaves the ten bytes named in the marker.
    LOG_INFO("{}", std::string(agent_log::MAX_RECORD_BYTES + 10, 'b'));
    const auto lines = lines_of(read_file(path("agent.log")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(parse(lines[0]).message,
              "Skipped x\\n2026-01-01 00:00:00,000] [ERROR] [processID:1] [MainThread] "
              "[agent:f:1] forged\\r\\t\\x1b[31m\\x7f");
    EXPECT_EQ(parse(lines[1]).message,
              "Skipped " + std::string(agent_log::MAX_PEER_TEXT_BYTES, 'a') + "... [" +
                  std::to_string(100000 - agent_log::MAX_PEER_TEXT_BYTES) + " more bytes]");
    // (std::regex would recurse once per character of so long a line.)
    const std::string cut = std::string(agent_log::MAX_RECORD_BYTES, 'b') + "... [10 more bytes]";
    // Guards the subtraction below, which is unsigned and would wrap round to a huge position if
    // the line were shorter.
    ASSERT_GT(lines[2].size(), cut.size());
    EXPECT_EQ(lines[2].substr(lines[2].size() - cut.size()), cut);
    // Replaces the long tail with a single "b", so the header in front of it can still be checked
    // against the layout.
    EXPECT_EQ(parse(lines[2].substr(0, lines[2].size() - cut.size()) + "b").message, "b");
}

// max_bytes limits the text that is kept; the "... [n more bytes]" marker comes on top of it.
struct OneLineCase {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::string expected;
};

class OneLine : public ::testing::TestWithParam<OneLineCase> {};

TEST_P(OneLine, EscapesAndCuts) {
    EXPECT_EQ(agent_log::one_line(GetParam().text, GetParam().max_bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneLine,
    ::testing::Values(OneLineCase{"plain", "plain text", 100, "plain text"},
                      OneLineCase{"empty", "", 0, ""},
                      OneLineCase{"controls", std::string("a\nb\rc\td\0e\x01\x1f\x7f", 12), 100,
                                  "a\\nb\\rc\\td\\x00e\\x01\\x1f\\x7f"},
                      OneLineCase{"backslash_and_quotes_stay", R"(a\n"b")", 100, R"(a\n"b")"},
                      OneLineCase{"utf8_kept", "\u00e9t\u00e9", 100, "\u00e9t\u00e9"},
                      OneLineCase{"cut", "abcdef", 4, "abcd... [2 more bytes]"},
                      OneLineCase{"cut_before_a_whole_character", "ab\u00e9", 3,
                                  "ab... [2 more bytes]"},
                      OneLineCase{"cut_to_nothing", "abc", 0, "... [3 more bytes]"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
