/*
 * Runs make_work_directory_at on real paths under a temporary root and checks the file system
 * afterwards and the error text. The first three tests call it in the test process. The last two
 * need root: they set owners and modes as root, then make the call in a child that has become an
 * ordinary user, whose standard error and exit code are what EXPECT_EXIT sees. The tests share the
 * path rank3 under that root, and each prepares what stands there.
 */
#include "core/work_directory.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class WorkDirectoryTest : public ::testing::Test {
  protected:
    test_support::TempDir dir_{"work"};
    // Members are initialised in the order they are declared, so dir_ must stay above root_, and
    // root_ above path_.
    const fs::path root_ = dir_.path();
    const std::string path_ = (root_ / "rank3").string();
};

TEST_F(WorkDirectoryTest, AnEarlierRunsDirectoryIsMadeAnewOwnerOnly) {
    fs::create_directories(root_ / "rank3" / "old");
    std::ofstream(root_ / "rank3" / "agent.log") << "earlier\n";
    // The umask belongs to the whole process, so it is put back before the first ASSERT, which on
    // failure leaves the test at once and would keep 077 for later tests.
    const mode_t mask = ::umask(077);
    const auto made = make_work_directory_at(path_);
    ::umask(mask);
    ASSERT_TRUE(made.ok()) << made.error().text;
    EXPECT_TRUE(fs::is_empty(path_));
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700U);
}

TEST_F(WorkDirectoryTest, MissingParentsAreMade) {
    const std::string deeper = (root_ / "a" / "b" / "rank0").string();
    EXPECT_TRUE(make_work_directory_at(deeper).ok());
    EXPECT_TRUE(fs::is_directory(deeper));
}

// What stands in the directory's place is named, and left alone.
TEST_F(WorkDirectoryTest, WhatStandsAtThePathIsNamed) {
    struct Case {
        const char* what;
        void (*make)(const fs::path&);
        const char* named;
    };
    const Case cases[] = {
        {"file", [](const fs::path& p) { std::ofstream(p) << "x"; }, "a file"},
        {"link", [](const fs::path& p) { fs::create_directory_symlink("/", p); },
         "a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left at the shared path; on the first pass there is nothing
        // to remove, which is no error.
        fs::remove_all(path_);
        c.make(path_);
        const auto made = make_work_directory_at(path_);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().text, "Cannot create the work directory " + path_ + ": " + c.named +
                                         " stands at that path; remove it");
        EXPECT_TRUE(fs::exists(fs::symlink_status(path_)));
    }
}

// Root may write anywhere: the cases of an ordinary user run as one, in a child process.
class AnotherUserTest : public WorkDirectoryTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            // A skip here, like a failed ASSERT below, keeps the test body from running, so uid_
            // and gid_ are never used unset.
            GTEST_SKIP() << "runs as root, to be an ordinary user in a child";
        }
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
    }
    // In the child: the error's text on standard error, as that user.
    void become_user_and_make() const {
        // The group goes first: once setuid has given up root, setgid to another group would be
        // refused.
        if (::setgid(gid_) != 0 || ::setuid(uid_) != 0) {
            std::fprintf(stderr, "cannot become uid %u\n", uid_);
            std::_Exit(2);
        }
        const auto made = make_work_directory_at(path_);
        std::fprintf(stderr, "%s\n", made.ok() ? "made" : made.error().text.c_str());
        // The exit code is 0 even when the call was refused, so the text alone tells the outcome;
        // 2 above means the user change failed.
        std::_Exit(0);
    }
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(AnotherUserTest, ALeftoverDirectoryOfAnotherUserIsNamedNotJustFileExists) {
    // The root is the user's; rank3 is root's, with a file inside, as a run as root leaves it.
    ASSERT_EQ(::chown(root_.c_str(), uid_, gid_), 0);
    fs::create_directory(path_);
    ::chmod(path_.c_str(), 0700);
    // This file is what blocks the user: owning root_ would let them remove an empty rank3, but
    // not clear out root's 0700 directory.
    std::ofstream(root_ / "rank3" / "agent.log") << "root's run\n";
    const std::string expected = "Cannot create the work directory " + path_ +
                                 ": a directory of another user \\(uid 0\\) is left there from "
                                 "an earlier run, and this user \\(uid " +
                                 std::to_string(uid_) + "\\) cannot remove it: .*";
    EXPECT_EXIT(become_user_and_make(), ::testing::ExitedWithCode(0), expected);
    EXPECT_TRUE(fs::exists(root_ / "rank3" / "agent.log"));
}

TEST_F(AnotherUserTest, ARootDirectoryThatTheUserMayNotWriteIsNamed) {
    ::chmod(root_.c_str(), 0755);  // root's
    const std::string expected =
        "Cannot create the work directory " + path_ + ": the root directory " + root_.string() +
        " is not writable by this user \\(uid " + std::to_string(uid_) + "\\): Permission denied";
    EXPECT_EXIT(become_user_and_make(), ::testing::ExitedWithCode(0), expected);
    EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
