/*
 * Checks how ranks are read from the environment, how the program finds its directories, how files
 * and trees are removed, and how user input is accepted or refused. Tables of rows drive the rank
 * and input checks. Tests that need another process state use child processes: the link test
 * starts this same binary again, and the permission tests run in a child that gives up root.
 * Environment, logger, command line fields and standard error belong to the whole process, so the
 * fixtures and helpers that change them also put them back.
 */
#include "core/utils.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/param_names.h"
#include "support/rank_environment.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
// GCC 12 warns inside <regex> under the sanitizers (maybe-uninitialized, a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/command_line.h"
#include "core/log.h"

// POSIX leaves the declaration of this variable to the program. RootDirectoryResolvesLinks walks
// it to copy the environment for the process it starts.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using ::testing::HasSubstr;

// Captures what the process writes to standard error while it lives.
class StderrCapture {
  public:
    // Descriptor 2 itself is redirected, so output is caught whether it comes through stdio or a
    // direct write. The flush comes first so that text buffered earlier goes to the old target and
    // not into the capture.
    StderrCapture() {
        std::fflush(stderr);
        // mkstemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/utils_test_stderr_XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        // Keeps the original standard error reachable. A value of 0 or more also tells restore()
        // that the redirection is still in force.
        saved_ = ::dup(2);
        ::dup2(fd_, 2);
    }
    // Puts standard error back before the file is closed and unlinked. After a call of text() the
    // restore does nothing, and only the file is left to clear away.
    ~StderrCapture() {
        restore();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Ends the capture and then reads the file by its path with a stream of its own, which starts
    // at the beginning whatever the offset of fd_. Output written after the first call is no
    // longer caught, and a second call returns the same text.
    std::string text() {
        restore();
        std::ifstream in(path_);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            // Flushed while descriptor 2 still leads to the file; after the dup2 below, buffered
            // text would miss the capture.
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            // Marks the restore as done, so that the destructor does not close a descriptor number
            // that may have been given out again since.
            saved_ = -1;
        }
    }
    int fd_;
    int saved_;
    std::string path_;
};

using test_support::TempDir;

// The stream is a temporary, so it is closed, and its byte written out, before the function
// returns.
void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

// Each test starts without any rank variable and leaves them as they were.
class RankEnv : public ::testing::Test {
  protected:
    // Clears before setting, so a case sees exactly the variables it lists. A second call in one
    // test replaces the first set instead of adding to it; LocalMasterIsGlobalMinusLocal relies on
    // this to lose the local rank again.
    void set(const std::map<std::string, std::string>& vars) {
        env_.clear();
        for (const auto& [name, value] : vars) {
            env_.set(name.c_str(), value);
        }
    }

    test_support::RankEnvironment env_;
};

using Rank = std::optional<std::int64_t>;

// An empty pair of braces for local or global in a row means that no rank is found, which differs
// from rank 0. In the table local_master holds when the local rank is missing or 0, and not for 1,
// 2, 3 or -1.
struct RankCase {
    const char* what;
    std::map<std::string, std::string> vars;
    Rank local;
    Rank global;
    bool local_master;
};

class RankTable : public RankEnv, public ::testing::WithParamInterface<RankCase> {};

TEST_P(RankTable, ReadsTheFirstNonEmptyVariable) {
    const RankCase& c = GetParam();
    set(c.vars);
    EXPECT_EQ(get_local_rank(), c.local);
    EXPECT_EQ(get_global_rank(), c.global);
    EXPECT_EQ(is_local_master(), c.local_master);
}

// The rows fix the order of precedence, and the local and global lookups are independent of each
// other. In "Open MPI before Slurm" the global rank 5 comes from Open MPI, yet the local rank 3
// comes from Slurm, because Open MPI's local variable is not set.
const RankCase RANK_CASES[] = {
    {"no variable at all", {}, {}, {}, true},
    {"empty counts as missing",
     {{"OMPI_COMM_WORLD_LOCAL_RANK", ""}, {"MPI_LOCALRANKID", "2"}},
     2,
     {},
     false},
    {"only an empty variable", {{"SLURM_LOCALID", ""}}, {}, {}, true},
    {"Open MPI before Slurm",
     {{"OMPI_COMM_WORLD_RANK", "5"}, {"SLURM_PROCID", "9"}, {"SLURM_LOCALID", "3"}},
     3,
     5,
     false},
    {"MPICH-style before Slurm",
     {{"MPI_RANKID", "6"}, {"SLURM_PROCID", "9"}, {"MPI_LOCALRANKID", "0"}, {"SLURM_LOCALID", "3"}},
     0,
     6,
     true},
    {"PMI_RANK only after the three others",
     {{"SLURM_PROCID", "9"}, {"PMI_RANK", "4"}},
     {},
     9,
     true},
    {"PMI_RANK alone, as hydra sets it",
     {{"MPI_LOCALRANKID", "1"}, {"PMI_RANK", "4"}},
     1,
     4,
     false},
    {"an empty PMI_RANK", {{"PMI_RANK", ""}}, {}, {}, true},
    {"leading zeros",
     {{"OMPI_COMM_WORLD_LOCAL_RANK", "00"}, {"OMPI_COMM_WORLD_RANK", "007"}},
     0,
     7,
     true},
    {"sign and blanks", {{"SLURM_LOCALID", " 0\t"}, {"SLURM_PROCID", "\n+12 "}}, 0, 12, true},
    {"a negative value is used as it reads",
     {{"SLURM_LOCALID", "-1"}, {"SLURM_PROCID", "-3"}},
     -1,
     -3,
     false},
    {"local rank 1", {{"MPI_LOCALRANKID", "1"}}, 1, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Ranks, RankTable, ::testing::ValuesIn(RANK_CASES), name_of<RankCase>);

// A bad value stops the lookup instead of passing it on: SLURM_LOCALID holds a valid 0, but
// MPI_LOCALRANKID comes before it and is not empty. Three blanks count as a value and fail,
// whereas an empty string counts as missing. The twenty nines are a number, but beyond the 64-bit
// range.
TEST_F(RankEnv, ANonNumberFailsAtEveryQuery) {
    for (const char* bad :
         {"abc", "   ", "1.5", "+", "- 1", "1 2", "0x10", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        set({{"MPI_LOCALRANKID", bad}, {"SLURM_LOCALID", "0"}, {"MPI_RANKID", bad}});
        // The second round shows that a failure is not remembered as an answer: the same query
        // throws again.
        for (int query = 0; query < 2; ++query) {
            EXPECT_THROW(get_local_rank(), RankError);
            EXPECT_THROW(is_local_master(), RankError);
            EXPECT_THROW(get_global_rank(), RankError);
            EXPECT_THROW(get_local_master(), RankError);
        }
    }
    set({{"PMI_RANK", "x"}});
    // Caught by hand because the text matters as well: it has to name the variable at fault, so
    // that a user knows which one to correct.
    try {
        get_global_rank();
        ADD_FAILURE() << "no error";
    } catch (const RankError& error) {
        EXPECT_THAT(error.what(), HasSubstr("PMI_RANK"));
    }
}

// Goes from no value to 3 and then to 4 within one process, so a rank kept from an earlier query
// would fail here.
TEST_F(RankEnv, ReadsTheEnvironmentAfreshAtEveryQuery) {
    EXPECT_EQ(get_global_rank(), Rank{});
    ::setenv("OMPI_COMM_WORLD_RANK", "3", 1);
    EXPECT_EQ(get_global_rank(), 3);
    ::setenv("OMPI_COMM_WORLD_RANK", "4", 1);
    EXPECT_EQ(get_global_rank(), 4);
}

// Global 13 with local 1 gives 13 - 1 = 12. Both ranks are needed: with just one of them the call
// throws and does not assume 0 for the other.
TEST_F(RankEnv, LocalMasterIsGlobalMinusLocal) {
    set({{"OMPI_COMM_WORLD_RANK", "13"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "1"}});
    EXPECT_EQ(get_local_master(), 12);
    set({{"SLURM_PROCID", "13"}});
    EXPECT_THROW(get_local_master(), RankError);
    set({{"SLURM_LOCALID", "0"}});
    EXPECT_THROW(get_local_master(), RankError);
}

// A missing value passes through as nullopt, but an empty string is an error, so a caller that
// treats empty as missing has to sort it out before this call. White space outside ASCII, given as
// UTF-8 bytes, is dropped around the number too.
TEST(ToInteger, ReadsDecimalWithSignAndWhiteSpace) {
    EXPECT_EQ(to_integer(std::nullopt), std::nullopt);
    EXPECT_EQ(to_integer(std::string("42")), 42);
    EXPECT_EQ(to_integer(std::string("-0042")), -42);
    EXPECT_EQ(to_integer(std::string("\xC2\xA0+7\xE3\x80\x80")), 7);
    // Both ends of the 64-bit range are accepted, and the next number beyond each end throws
    // instead of wrapping or being clamped. The negative end needs care, as its magnitude is one
    // more than the largest positive value.
    EXPECT_EQ(to_integer(std::string("9223372036854775807")), INT64_MAX);
    EXPECT_EQ(to_integer(std::string("-9223372036854775808")), INT64_MIN);
    EXPECT_THROW(to_integer(std::string("9223372036854775808")), RankError);
    EXPECT_THROW(to_integer(std::string("-9223372036854775809")), RankError);
    EXPECT_THROW(to_integer(std::string("")), RankError);
    EXPECT_THROW(to_integer(std::string("+-1")), RankError);
    // Digits have to be ASCII, even though white space need not be.
    EXPECT_THROW(to_integer(std::string("\xEF\xBC\x91")), RankError);  // full-width one
}

TEST(Pid, IsTheProcessOwnId) {
    EXPECT_EQ(get_pid(), ::getpid());
}

// Root directory ------------------------------------------------------------------------------

const char* const PRINT_DIRS_TO = "UTILS_TEST_PRINT_DIRS_TO";

// Started again through a link by RootDirectoryResolvesLinks, this binary writes the
// directories it sees and ends before any test runs.
[[maybe_unused]] const bool CHILD_MODE = [] {
    // Runs while the namespace's variables are initialized, which is before main, so the started
    // copy never gets as far as the test runner. In an ordinary run the variable is not set and
    // this has no effect.
    if (const char* out = std::getenv(PRINT_DIRS_TO)) {
        // The temporary stream closes at the end of this statement. That has to happen before
        // _Exit, which flushes no streams and runs no destructors.
        std::ofstream(out) << get_executable_directory() << "\n" << get_work_directory() << "\n";
        std::_Exit(0);
    }
    return false;
}();

TEST(Paths, RootDirectoryResolvesLinks) {
    TempDir dir{"utils_test_"};
    fs::create_directories(dir.path() / "links");
    // The link lies in a directory of its own, away from the real binary. A lookup that did not
    // resolve it would report the links directory and its parent, which differ from both expected
    // values.
    fs::path link = dir.path() / "links" / "starter";
    fs::path exe = fs::canonical("/proc/self/exe");
    fs::create_symlink(exe, link);
    fs::path out = dir.path() / "dirs.txt";

    // Has to outlive the spawn call, since env holds a pointer into this string and not a copy.
    std::string env_entry = std::string(PRINT_DIRS_TO) + "=" + out.string();
    std::vector<char*> env;
    // Copies the pointers of the current environment and adds one entry and the closing null that
    // posix_spawn needs. The variable thus exists for the child alone, and this process's own
    // environment stays as it is.
    for (char** e = environ; *e != nullptr; ++e) {
        env.push_back(*e);
    }
    env.push_back(env_entry.data());
    env.push_back(nullptr);
    std::string program = link.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    // The child has to have ended before its output is read, or the file could be missing or half
    // written. A status other than 0 would mean that it did not leave through the branch in
    // CHILD_MODE.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream in(out);
    std::string exe_dir, root;
    std::getline(in, exe_dir);
    std::getline(in, root);
    // The child writes the executable's directory first and the work directory, one level above
    // it, second. For a binary at /x/bin/t the lines would be /x/bin and /x.
    EXPECT_EQ(exe_dir, exe.parent_path().string());
    EXPECT_EQ(root, exe.parent_path().parent_path().string());
    EXPECT_EQ(get_work_directory(), root);
    EXPECT_NE(root.back(), '/');
}

// File and directory removal -------------------------------------------------------------------

class Removal : public ::testing::Test {
  protected:
    // TearDown runs before the fixture's members are destroyed, so the logger lets go of the log
    // file before the directory that holds it is removed.
    void TearDown() override { agent_log::reset_logging(); }

    // Logs into a file so that debug lines can be seen.
    fs::path log_debug() {
        fs::path log = dir.path() / "agent.log";
        EXPECT_TRUE(agent_log::config_logging(log.string(), true));
        return log;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    TempDir dir{"utils_test_"};
};

TEST_F(Removal, DeleteFileRemovesFilesSocketsAndLinksNotTheirTargets) {
    touch(dir.path() / "file");
    touch(dir.path() / "target");
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

    for (const char* name : {"file", "link", "dangling", "fifo"}) {
        delete_file((dir.path() / name).string());
        // symlink_status looks at the entry itself. A plain exists() follows links and would call
        // "dangling" absent even if the link were still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / name))) << name;
    }
    EXPECT_TRUE(fs::exists(dir.path() / "target"));
}

// Neither case is an error to the caller: the call returns, the directory stays, and a debug line
// gives the system's reason, number 2 for the missing entry and 21 for the directory.
TEST_F(Removal, DeleteFileOfAMissingEntryOrADirectoryLogsOneDebugLine) {
    fs::path log = log_debug();
    fs::create_directory(dir.path() / "sub");
    std::string missing = (dir.path() / "missing").string();
    std::string sub = (dir.path() / "sub").string();

    EXPECT_NO_THROW(delete_file(missing));
    EXPECT_NO_THROW(delete_file(sub));
    EXPECT_TRUE(fs::is_directory(sub));

    // The logger is still open here, so the lines have to reach the file by the time delete_file
    // returns.
    std::string text = read(log);
    EXPECT_THAT(text, HasSubstr("] [DEBUG] "));
    EXPECT_THAT(text, HasSubstr("[utils:delete_file:"));
    EXPECT_THAT(text, HasSubstr("] [Errno 2] No such file or directory: '" + missing + "'\n"));
    EXPECT_THAT(text, HasSubstr("] [Errno 21] Is a directory: '" + sub + "'\n"));
    // Two calls, one line each; a further line from either call or from setting up the log would
    // break the count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// Permissions do not hold a root user back, so body runs in a child process that first becomes
// the unprivileged user "nobody" when started by root. The child ends with body's verdict.
void run_unprivileged(const std::function<bool()>& body) {
    // Groups and group id go before the user id, because a process that has given up root may no
    // longer change them. The exit code carries the verdict: 0 for true, 1 for false, 3 when the
    // change of user failed. Failed expectations inside the body would stay in the child unseen,
    // so a body has to report through its return value.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                std::fputs("cannot become an unprivileged user\n", stderr);
                std::_Exit(3);
            }
            std::_Exit(body() ? 0 : 1);  // body's scratch directory is gone by then
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Removal, DeleteFileReportsOtherFailures) {
    // A name too long for the system is neither missing nor a directory.
    std::string too_long = (dir.path() / std::string(NAME_MAX + 1, 'x')).string();
    EXPECT_THROW(delete_file(too_long), std::system_error);

    // The scratch directory is made inside the body, after the change of user, so it belongs to
    // the unprivileged user, who may then create and lock entries in it.
    run_unprivileged([] {
        TempDir scratch{"utils_test_"};
        fs::path locked = scratch.path() / "locked";
        fs::create_directory(locked);
        touch(locked / "f");
        // Removing an entry needs write permission on its directory, not on the file. Read and
        // search permission stay, so that fs::exists can still look at the file afterwards.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        try {
            delete_file((locked / "f").string());
        } catch (const std::system_error& error) {
            return error.code().value() == EACCES && fs::exists(locked / "f");
        }
        return false;
    });
}

// A part that cannot be removed neither throws nor ends the work: a_locked keeps its content,
// while its neighbours z, with everything below it, and zz are gone.
TEST_F(Removal, DeleteDirGoesOnPastWhatResists) {
    run_unprivileged([] {
        TempDir scratch{"utils_test_"};
        fs::path tree = scratch.path() / "tree";
        fs::create_directories(tree / "a_locked" / "sub");
        touch(tree / "a_locked" / "stays");
        fs::create_directories(tree / "z" / "deep");
        touch(tree / "z" / "deep" / "goes");
        touch(tree / "zz");
        fs::permissions(tree / "a_locked", fs::perms::owner_read | fs::perms::owner_exec);
        // Any exception counts as failure here, since delete_dir is expected to return normally
        // even though part of the tree is left.
        try {
            delete_dir(tree.string());
        } catch (...) {
            return false;
        }
        return fs::exists(tree / "a_locked" / "stays") && fs::exists(tree / "a_locked" / "sub") &&
               !fs::exists(tree / "z") && !fs::exists(tree / "zz");
    });
}

TEST_F(Removal, DeleteDirRemovesTheTreeAndLinksAsLinks) {
    fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "kept");
    touch(outside / "kept" / "file");
    fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "a" / "b" / "c");
    touch(tree / "top");
    touch(tree / "a" / "b" / "c" / "deep");
    // Following this link while deleting would empty the directory outside the tree; the check on
    // kept/file at the end would show it.
    fs::create_symlink(outside, tree / "a" / "dirlink");
    fs::create_symlink(outside / "kept" / "file", tree / "a" / "b" / "filelink");
    fs::create_directories(tree / "empty");

    delete_dir(tree.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "kept" / "file"));
}

// A missing path is no error, and a file is left alone. A link given as the path itself stays, as
// does the directory behind it, whereas links found inside a tree are removed.
TEST_F(Removal, DeleteDirLeavesWhatIsNotADirectory) {
    touch(dir.path() / "file");
    fs::create_directories(dir.path() / "real" / "sub");
    fs::create_symlink(dir.path() / "real", dir.path() / "link");

    delete_dir((dir.path() / "missing").string());
    delete_dir((dir.path() / "file").string());
    delete_dir((dir.path() / "link").string());
    EXPECT_TRUE(fs::exists(dir.path() / "file"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "real" / "sub"));
}

// Input checks -----------------------------------------------------------------------------------

const std::string TIMEOUT_MESSAGE =
    "Invalid lock wait timeout. Enter an integer ranging from 10 to 60.";
// The messages are spelled out in full because CheckTable compares them whole and AgentInput
// expects exactly this text and a line break on standard error.
const std::string NAME_MESSAGE =
    "The task name can contain 1 to 64 characters, including only letters, digits, and special "
    "characters _-+.() and cannot start with a period (.).";
const std::string PORT_MESSAGE = "Invalid port number. Enter an integer ranging from 1 to 65535.";

// The function pointer does double duty: it is what the test calls, and message_of and
// check_case_name compare it to find the message and the name of the row.
struct CheckCase {
    void (*check)(const std::string&);
    std::string value;
    bool passes;
};

// Stands before the table because the rows copy it during initialization, which follows the order
// of definition within a source file.
const std::string THIRTY_DIGITS(30, '9');

// An empty timeout passes, but an empty port or name does not. Leading zeros are allowed at any
// length, so thirty digits that amount to 30 pass, while signs and blanks fail, unlike in
// to_integer. The name with a zero byte is given its length, as it would otherwise end at "jo" and
// be valid. The literal before "b" is split because the hex escape would take in the b as another
// digit.
const CheckCase CHECK_CASES[] = {
    {pre_check_deadlock_interval, "", true},
    {pre_check_deadlock_interval, "10", true},
    {pre_check_deadlock_interval, "60", true},
    {pre_check_deadlock_interval, "010", true},
    {pre_check_deadlock_interval, "000000000000000000000000000030", true},
    {pre_check_deadlock_interval, "0", false},
    {pre_check_deadlock_interval, "9", false},
    {pre_check_deadlock_interval, "61", false},
    {pre_check_deadlock_interval, "+20", false},
    {pre_check_deadlock_interval, " 20", false},
    {pre_check_deadlock_interval, "20 ", false},
    {pre_check_deadlock_interval, "-5", false},
    {pre_check_deadlock_interval, "2.0", false},
    {pre_check_deadlock_interval, "1e1", false},
    {pre_check_deadlock_interval, THIRTY_DIGITS, false},
    {pre_check_deadlock_interval, "100000000000000000020", false},
    {pre_check_ssh_port, "1", true},
    {pre_check_ssh_port, "65535", true},
    {pre_check_ssh_port, "0080", true},
    {pre_check_ssh_port, "", false},
    {pre_check_ssh_port, "0", false},
    {pre_check_ssh_port, "000", false},
    {pre_check_ssh_port, "65536", false},
    {pre_check_ssh_port, std::string(20, '9'), false},
    {pre_check_ssh_port, THIRTY_DIGITS, false},
    {pre_check_ssh_port, "18446744073709551617", false},  // 2^64 + 1 wraps to 1
    {pre_check_ssh_port, "+80", false},
    {pre_check_ssh_port, " 80", false},
    {pre_check_ssh_port, "-1", false},
    {pre_check_ssh_port, "80a", false},
    {pre_check_ssh_port, "\xEF\xBC\x98\xEF\xBC\x90", false},  // full-width 80
    {pre_check_task_name, "a", true},
    {pre_check_task_name, "job.1", true},
    {pre_check_task_name, "(x)+y-z_1", true},
    {pre_check_task_name, "-job", true},
    {pre_check_task_name, "a.", true},
    {pre_check_task_name, std::string(64, 'n'), true},
    {pre_check_task_name, "", false},
    {pre_check_task_name, std::string(65, 'n'), false},
    {pre_check_task_name, ".job", false},
    {pre_check_task_name, "my job", false},
    {pre_check_task_name, "job\n", false},
    {pre_check_task_name, "\njob", false},
    {pre_check_task_name, "job/1", false},
    {pre_check_task_name,
     "j\xC3\xB6"
     "b",
     false},
    {pre_check_task_name, std::string("jo\0b", 4), false},
    {pre_check_task_name, "a*b", false},
};

// Any check other than the timeout and the port falls through to the name message, so a further
// check in the table needs a branch here.
std::string message_of(void (*check)(const std::string&)) {
    if (check == pre_check_deadlock_interval) {
        return TIMEOUT_MESSAGE;
    }
    return check == pre_check_ssh_port ? PORT_MESSAGE : NAME_MESSAGE;
}

class CheckTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTable, PassesOrFailsWithItsMessage) {
    const CheckCase& c = GetParam();
    if (c.passes) {
        EXPECT_NO_THROW(c.check(c.value));
        return;
    }
    // Only InputCheckError is caught; an exception of another type leaves the test body, and
    // GoogleTest reports it as a failure.
    try {
        c.check(c.value);
        ADD_FAILURE() << "passed";
    } catch (const InputCheckError& error) {
        // message_of returns a std::string, which makes this a comparison of texts and not of two
        // char pointers.
        EXPECT_EQ(error.what(), message_of(c.check));
    }
}

// The values include control bytes and 30-digit numbers: the name tells the check, the case's
// place in the table and the verdict.
std::string check_case_name(const ::testing::TestParamInfo<CheckCase>& info) {
    // GoogleTest needs unique names made of letters, digits and underscores. The index makes them
    // unique: the first row becomes timeout_0_passes and the first port row, after sixteen timeout
    // rows, port_16_passes.
    const auto check = info.param.check;
    const std::string kind = check == pre_check_deadlock_interval ? "timeout"
                             : check == pre_check_task_name       ? "task_name"
                                                                  : "port";
    return kind + "_" + std::to_string(info.index) + (info.param.passes ? "_passes" : "_fails");
}

INSTANTIATE_TEST_SUITE_P(InputChecks, CheckTable, ::testing::ValuesIn(CHECK_CASES),
                         check_case_name);

// Holds the predicate against the published pattern instead of a list of verdicts, so a change to
// one without the other fails here. regex_match has to cover the whole string, which is why "a\n"
// cannot pass on its first letter.
TEST(InputChecks, TaskNameCheckAgreesWithNamePattern) {
    const std::regex pattern(NAME_PATTERN);
    std::vector<std::string> names = {".",
                                      "..",
                                      "a.",
                                      ".a",
                                      "a b",
                                      "a\n",
                                      "\t",
                                      "\xC3\xA4",
                                      std::string(63, 'x'),
                                      std::string(64, 'x'),
                                      std::string(65, 'x'),
                                      std::string("a\0", 2)};
    // Each byte value is tried alone and after an "a", because the first place has a stricter
    // rule: "." is refused, but "a." is accepted.
    for (int c = 0; c < 256; ++c) {
        names.push_back(std::string(1, static_cast<char>(c)));
        names.push_back("a" + std::string(1, static_cast<char>(c)));
    }
    for (const std::string& name : names) {
        EXPECT_EQ(check_task_name_is_valid(name), std::regex_match(name, pattern))
            << "[" << name << "]";
    }
}

// The number predicate looks at digits alone and sets no upper limit, so thirty nines pass it; a
// true result does not mean that the value fits an integer type.
TEST(InputChecks, NaturalIntegerAndTaskNamePredicates) {
    EXPECT_TRUE(check_param_is_natural_integer("0"));
    EXPECT_TRUE(check_param_is_natural_integer(THIRTY_DIGITS));
    EXPECT_FALSE(check_param_is_natural_integer(""));
    EXPECT_FALSE(check_param_is_natural_integer("-0"));
    EXPECT_FALSE(check_param_is_natural_integer("\xC2\xB2"));  // superscript two
    EXPECT_TRUE(check_task_name_is_valid("a"));
    EXPECT_FALSE(check_task_name_is_valid(""));
}

struct AgentInputCase {
    const char* what;
    std::string deadlock_interval;
    std::string task_name;
    std::string port;
    std::string message;  // empty: all pass
};

// Rows with two bad values fix the order of the checks. Timeout "9" together with port "0" reports
// only the timeout, and ".job" with port "0" reports only the name.
const AgentInputCase AGENT_INPUT_CASES[] = {
    {"all pass", "", "job", "443", ""},
    {"all pass, no address check either", "60", "j", "65535", ""},
    {"timeout first", "9", "job", "0", TIMEOUT_MESSAGE},
    {"timeout before task name", "x", ".job", "443", TIMEOUT_MESSAGE},
    {"task name before port", "", ".job", "0", NAME_MESSAGE},
    {"port last", "10", "job", "65536", PORT_MESSAGE},
};

class AgentInput : public ::testing::TestWithParam<AgentInputCase> {
  protected:
    // The arguments land in static fields that outlive the test, so they are reset to keep one
    // row's values out of the next.
    void TearDown() override { CommandLine::reset(); }
};

TEST_P(AgentInput, ShowsOnlyTheFirstFailureBareOnStandardError) {
    const AgentInputCase& c = GetParam();
    // The first argument is no valid address on purpose: the rows that pass show that this check
    // does not look at it.
    CommandLine::Args args{"not-an-address",    c.port, c.task_name, false,
                           c.deadlock_interval, {"w"}};
    ASSERT_TRUE(CommandLine::process_args(args));
    // Starts after the arguments are processed, so the captured text comes from the checks alone.
    StderrCapture err;
    bool passed = pre_check_for_agent_input();
    EXPECT_EQ(passed, c.message.empty());
    // The message stands bare, with a line break and no log prefix, and a passing input prints
    // nothing at all.
    EXPECT_EQ(err.text(), c.message.empty() ? "" : c.message + "\n");
    // The checks change no field.
    EXPECT_EQ(CommandLine::deadlock_interval, c.deadlock_interval);
    EXPECT_EQ(CommandLine::port, c.port);
}

INSTANTIATE_TEST_SUITE_P(InputChecks, AgentInput, ::testing::ValuesIn(AGENT_INPUT_CASES),
                         name_of<AgentInputCase>);

}  // namespace
