/*
 * Checks program_start_problem, which gives nothing for a startable program and otherwise a whole
 * message holding the program's name and the reason. Each table case builds its name below the
 * fixture's temporary directory, and the parameterised test compares the complete text. The
 * refusal for a missing execute bit has a test of its own beside the table.
 */
#include "launch/program_check.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/param_names.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Case {
    const char* what;
    // A function, because the table is built before any fixture, and so its directory, exists.
    std::function<std::string(const fs::path&)> make;  // the program's name, made below dir
    std::string reason;  // the text after "could not be started: "; empty: startable
};

class ProgramCheckTest : public ::testing::TestWithParam<Case> {
  protected:
    test_support::TempDir dir_{"program"};
};

TEST_P(ProgramCheckTest, NamesTheProgramAndWhatExecveWouldSay) {
    const Case& c = GetParam();
    const std::string program = c.make(dir_.path());
    const auto problem = program_start_problem(program);
    if (c.reason.empty()) {
        // The streamed `*problem` is evaluated only when the expectation fails, which is when it
        // holds a value.
        EXPECT_FALSE(problem) << *problem;
        return;
    }
    // Fatal, since the next line dereferences the result.
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "the program '" + program + "' could not be started: " + c.reason);
}

std::string write_file(const fs::path& path, fs::perms perms) {
    // The temporary stream closes the file at the end of this statement, so nothing holds it open
    // for writing when it is checked.
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
    return path.string();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramCheckTest,
    ::testing::ValuesIn(std::vector<Case>{
        {"missing", [](const fs::path& d) { return (d / "none").string(); },
         "No such file or directory"},
        {"missing directory", [](const fs::path& d) { return (d / "no" / "prog").string(); },
         "No such file or directory"},
        {"empty", [](const fs::path&) { return std::string(); }, "No such file or directory"},
        {"a directory", [](const fs::path& d) { return d.string(); },
         "Permission denied (it is a directory)"},
        {"executable",
         [](const fs::path& d) { return write_file(d / "run", fs::perms::owner_all); }, ""},
        {"the system's true", [](const fs::path&) { return std::string("/bin/true"); }, ""},
        {"a bare name that PATH would find",
         [](const fs::path&) { return std::string("no-such-program-here"); },
         "No such file or directory (a name without a slash is looked for in the working "
         "directory, not in PATH: give the program's path)"},
    }),
    name_of<Case>);

// Root may execute any file that has an execute bit: without one, nobody may.
TEST(ProgramCheck, AFileWithoutExecutePermissionIsRefused) {
    test_support::TempDir dir{"program"};
    // Mode 0600: no execute bit for anyone, so the outcome is the same for root.
    const std::string program =
        write_file(dir.path() / "plain", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(program_start_problem(program),
              "the program '" + program + "' could not be started: Permission denied");
}

}  // namespace
