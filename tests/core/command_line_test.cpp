/*
 * Checks how a list of arguments turns into settings. Two tables feed parse_command_line directly,
 * one with lines that parse and one with lines that fail, and compare the whole result or the
 * whole error text. The ProcessArgs tests go one step further: process_args copies parsed Args
 * into the static fields of CommandLine and tells whether the line is complete, and
 * process_command_line covers the whole way from an argv array to those fields, a bool and
 * standard error. The fields are shared by the whole process, so the fixture resets them around
 * its tests.
 */
#include "core/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/param_names.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;
using std::nullopt;

// What one command line parses into; every field is compared, so a case shows all of it.
struct Parsed {
    // An option that was not given is nullopt, while one given with an empty value is "", and the
    // rows rely on that difference. deadlock_interval further down has no such third state: a line
    // without it and a line with "--deadlock-interval=" both leave "".
    std::optional<std::string> ip;
    std::optional<std::string> port;
    std::optional<std::string> task_name;
    bool debug;
    std::string deadlock_interval;
    Strings workload;
};

// Rows fill expected by position (address, port, task name, debug, interval, workload), so the
// order of the fields in Parsed cannot change without changing the rows.
struct ParseCase {
    const char* what;
    Strings arguments;
    Parsed expected;
};

// Must stay above the two tables: base_with reads it while they are being initialised, and objects
// in one source file are initialised from top to bottom.
const Strings BASE = {"-a", "ADDR", "-p", "443", "-n", "job"};

// Works on a copy, so BASE is the same for each row. What is passed in lands behind three complete
// options: base_with({"--", "./app"}) parses the "--" only after the value of -n has been taken.
Strings base_with(const Strings& more) {
    Strings arguments = BASE;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// The workload starts at the first argument that is neither an option nor an option's value, and
// from there on nothing is interpreted, not even "-d" or an ambiguous "--d". A long option may be
// shortened while it stays unique: "--deb" can only be --debug, "--dea" only --deadlock-interval.
// Short options can be joined: in "-dt20" the flag -d takes no value, so the rest is read as -t
// with the value 20. A detached value may be "-" or a negative number such as "-1.5", but "-job"
// is accepted as a value only when attached.
const ParseCase PARSE_CASES[] = {
    {"options then the workload",
     base_with({"./app", "x"}),
     {"ADDR", "443", "job", false, "", {"./app", "x"}}},
    {"options after the program belong to the workload",
     base_with({"./app", "-p", "9", "-d"}),
     {"ADDR", "443", "job", false, "", {"./app", "-p", "9", "-d"}}},
    {"two hyphens stay as the workload's first element",
     base_with({"--", "./app"}),
     {"ADDR", "443", "job", false, "", {"--", "./app"}}},
    {"an option value that looks like a program",
     base_with({"-t", "./app"}),
     {"ADDR", "443", "job", false, "./app", {}}},
    {"long forms",
     {"--address", "h", "--port", "1", "--task-name", "j", "--debug", "--deadlock-interval", "20",
      "w"},
     {"h", "1", "j", true, "20", {"w"}}},
    {"unique beginnings of long forms",
     {"--addr", "h", "--po", "1", "--task", "j", "--deb", "--dea", "30", "w"},
     {"h", "1", "j", true, "30", {"w"}}},
    {"one character after the hyphens is enough when unique",
     {"--a", "h", "--p", "1", "--t", "j", "w"},
     {"h", "1", "j", false, "", {"w"}}},
    {"values after an equals sign",
     {"--port=443", "-a=h", "--task=j", "--deadlock-interval=", "w"},
     {"h", "443", "j", false, "", {"w"}}},
    {"values attached to the short form",
     {"-p443", "-ah", "-n-job", "w"},
     {"h", "443", "-job", false, "", {"w"}}},
    {"a value may itself contain an equals sign",
     {"-a", "h=1", "--task-name=a=b", "w"},
     {"h=1", nullopt, "a=b", false, "", {"w"}}},
    {"-dt20 is -d and -t 20", {"-dt20", "w"}, {nullopt, nullopt, nullopt, true, "20", {"w"}}},
    {"-dt then its value", {"-dt", "20", "w"}, {nullopt, nullopt, nullopt, true, "20", {"w"}}},
    {"-dt=20 is -d and -t=20", {"-dt=20", "w"}, {nullopt, nullopt, nullopt, true, "20", {"w"}}},
    {"-dd", {"-dd", "w"}, {nullopt, nullopt, nullopt, true, "", {"w"}}},
    {"the last value counts",
     {"-p", "1", "--port", "2", "-p3", "-d", "-d", "w"},
     {nullopt, "3", nullopt, true, "", {"w"}}},
    {"negative numbers are values",
     {"-p", "-5", "-t", "-1.5", "-n", "-.5", "w"},
     {nullopt, "-5", "-.5", false, "-1.5", {"w"}}},
    {"a lone hyphen is a value", {"-n", "-", "w"}, {nullopt, nullopt, "-", false, "", {"w"}}},
    {"empty values", {"-p", "", "--task-name=", "w"}, {nullopt, "", "", false, "", {"w"}}},
    {"a value that is an option's name when attached",
     {"--task-name=-job", "-a--x", "w"},
     {"--x", nullopt, "-job", false, "", {"w"}}},
    {"an empty argument starts the workload",
     {"-d", "", "-x"},
     {nullopt, nullopt, nullopt, true, "", {"", "-x"}}},
    {"a lone hyphen starts the workload",
     {"-", "-x"},
     {nullopt, nullopt, nullopt, false, "", {"-", "-x"}}},
    {"a negative number starts the workload",
     {"-5", "-h"},
     {nullopt, nullopt, nullopt, false, "", {"-5", "-h"}}},
    {"a negative fraction starts the workload",
     {"-.5"},
     {nullopt, nullopt, nullopt, false, "", {"-.5"}}},
    {"an ambiguous beginning inside the workload",
     base_with({"./app", "--d", "-h"}),
     {"ADDR", "443", "job", false, "", {"./app", "--d", "-h"}}},
    {"no workload", {"-d"}, {nullopt, nullopt, nullopt, true, "", {}}},
    {"nothing at all", {}, {nullopt, nullopt, nullopt, false, "", {}}},
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesEveryField) {
    const ParseCase& c = GetParam();
    const auto result = parse_command_line(c.arguments);
    // Ends the test on failure, because the result is dereferenced next. The error text is only
    // evaluated when the assertion fails, so error() is not called on a good result.
    ASSERT_TRUE(result.ok()) << result.error().text;
    // Refers into result, which therefore has to stay a named local until the last comparison.
    const CommandLine::Args& args = *result;
    EXPECT_EQ(args.morvane_ip, c.expected.ip);
    EXPECT_EQ(args.morvane_port, c.expected.port);
    EXPECT_EQ(args.task_name, c.expected.task_name);
    EXPECT_EQ(args.debug, c.expected.debug);
    EXPECT_EQ(args.deadlock_interval, c.expected.deadlock_interval);
    EXPECT_EQ(args.workload, c.expected.workload);
}

// Runs the test once for each row, so a new row needs no further code. The last argument supplies
// the test names, and GoogleTest requires them to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(CommandLines, ParseTable, ::testing::ValuesIn(PARSE_CASES),
                         name_of<ParseCase>);

// The error is the complete text, compared for equality, so a changed word or order in a message
// shows up here.
struct ErrorCase {
    const char* what;
    Strings arguments;
    const char* error;
};

// Unknown options are gathered up to the workload and reported together: in "-x -a h --zz=1 -h w
// -q" the list is "-x --zz=1 -h", since -q belongs to w. An ambiguous beginning or a missing value
// takes precedence over that list, even when the unknown option came first. After "-p", an
// ambiguous "--d" is reported as ambiguous and not as a missing value. "-1x" is no number, so
// unlike "-5" it counts as an option. The text repeats an argument as typed, as in "--de=5", but
// names a known option by both of its forms.
const ErrorCase ERROR_CASES[] = {
    {"an unknown option", base_with({"-x", "./app"}), "unrecognized arguments: -x"},
    {"no help option", {"-h"}, "unrecognized arguments: -h"},
    {"no long help option", {"--help", "w"}, "unrecognized arguments: --help"},
    {"every unknown option in order",
     {"-x", "-a", "h", "--zz=1", "-h", "w", "-q"},
     "unrecognized arguments: -x --zz=1 -h"},
    {"unknown options with values and blanks",
     {"-1x", "--n", "-x y", "w"},
     "unrecognized arguments: -1x --n -x y"},
    {"three hyphens", {"---", "w"}, "unrecognized arguments: ---"},
    {"--d is ambiguous",
     {"--d", "w"},
     "ambiguous option: --d could match --debug, --deadlock-interval"},
    {"--de is ambiguous, also with a value", base_with({"--de=5", "w"}),
     "ambiguous option: --de=5 could match --debug, --deadlock-interval"},
    {"an ambiguous beginning where a value is expected",
     {"-p", "--d", "w"},
     "ambiguous option: --d could match --debug, --deadlock-interval"},
    {"an ambiguous beginning wins over earlier unknown options",
     {"-x", "--de", "w"},
     "ambiguous option: --de could match --debug, --deadlock-interval"},
    {"a value option standing last",
     {"-a", "h", "-p"},
     "argument -p/--port: expected one argument"},
    {"a long value option standing last",
     {"--address"},
     "argument -a/--address: expected one argument"},
    {"a value that looks like an option",
     {"-n", "-job", "w"},
     "argument -n/--task-name: expected one argument"},
    {"a value that is an unknown long option",
     {"-t", "--x", "w"},
     "argument -t/--deadlock-interval: expected one argument"},
    {"two hyphens are no value", {"-p", "--", "w"}, "argument -p/--port: expected one argument"},
    {"a missing value wins over unknown options",
     {"-x", "-p"},
     "argument -p/--port: expected one argument"},
    {"a value attached to the flag's long form",
     {"--debug=yes", "w"},
     "argument -d/--debug: ignored explicit argument 'yes'"},
    {"an empty value attached to the flag",
     {"--deb=", "w"},
     "argument -d/--debug: ignored explicit argument ''"},
    {"a value attached to the flag's short form",
     {"-d5", "w"},
     "argument -d/--debug: ignored explicit argument '5'"},
    {"an equals sign behind the short flag",
     {"-d=yes", "w"},
     "argument -d/--debug: ignored explicit argument 'yes'"},
    {"an unknown letter behind the flag",
     {"-dx", "w"},
     "argument -d/--debug: ignored explicit argument 'x'"},
};

class ErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTable, NamesTheFault) {
    const ErrorCase& c = GetParam();
    const auto result = parse_command_line(c.arguments);
    // Has to end the test when parsing succeeds, because error() is read on the next line.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, c.error);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ErrorTable, ::testing::ValuesIn(ERROR_CASES),
                         name_of<ErrorCase>);

// The fields before parsing, and process_args' test of presence.
class ProcessArgs : public ::testing::Test {
  protected:
    // Resetting before as well as after keeps a test independent of whatever ran earlier in the
    // same process, which the first test needs in order to look at the fields before any parsing.
    void SetUp() override { CommandLine::reset(); }
    void TearDown() override { CommandLine::reset(); }
};

// The empty task name and the empty workload make the result false, yet each field is filled.
// Values are copied as text: "0443" and "010" keep their leading zeros.
TEST_F(ProcessArgs, CopiesEveryValueEvenWhenTheResultIsFalse) {
    // Before processing the field holds no value at all, which is different from the "" it holds
    // after a line without -t.
    EXPECT_FALSE(CommandLine::deadlock_interval);
    CommandLine::Args args{"h", "0443", "", true, "010", {}};
    EXPECT_FALSE(CommandLine::process_args(args));
    EXPECT_EQ(CommandLine::ip, "h");
    EXPECT_EQ(CommandLine::port, "0443");
    EXPECT_EQ(CommandLine::task_name, "");
    EXPECT_TRUE(CommandLine::debug);
    EXPECT_EQ(CommandLine::deadlock_interval, "010");
    EXPECT_TRUE(CommandLine::workload.empty());
}

TEST_F(ProcessArgs, NeedsAddressPortTaskNameAndWorkload) {
    const CommandLine::Args complete{"h", "1", "j", false, "", {"w"}};
    EXPECT_TRUE(CommandLine::process_args(complete));
    // The field now has a value, though an empty one.
    EXPECT_EQ(CommandLine::deadlock_interval, "");

    // Each call starts from a fresh copy of the complete arguments, so one change cannot affect
    // the next check. The parameter is auto because every lambda has a type of its own.
    auto without = [&](auto change) {
        CommandLine::Args args = complete;
        change(args);
        return CommandLine::process_args(args);
    };
    // Absent and empty are tried separately for the address, the port and the task name, since
    // both must count as missing.
    EXPECT_FALSE(without([](auto& a) { a.morvane_ip.reset(); }));
    EXPECT_FALSE(without([](auto& a) { a.morvane_ip = ""; }));
    EXPECT_FALSE(without([](auto& a) { a.morvane_port.reset(); }));
    EXPECT_FALSE(without([](auto& a) { a.morvane_port = ""; }));
    EXPECT_FALSE(without([](auto& a) { a.task_name.reset(); }));
    EXPECT_FALSE(without([](auto& a) { a.task_name = ""; }));
    EXPECT_FALSE(without([](auto& a) { a.workload.clear(); }));
    // Neither the debug flag nor a bad lock wait timeout is part of this test.
    EXPECT_TRUE(without([](auto& a) { a.deadlock_interval = "x"; }));
    // An empty program is still a workload.
    EXPECT_TRUE(without([](auto& a) { a.workload = {""}; }));
}

// What the user is told is missing: each missing or empty setting named with its option.
TEST_F(ProcessArgs, MissingSettingsNameEachOptionThatIsMissing) {
    const CommandLine::Args complete{"h", "1", "j", false, "", {"w"}};
    // An empty text is the sign that nothing is missing.
    EXPECT_EQ(CommandLine::missing_settings(complete), "");
    struct Missing {
        // A plain function pointer is enough because the lambdas below capture nothing. The
        // conversion to this type also settles what their auto& stands for; a lambda with a
        // capture would not compile here.
        void (*change)(CommandLine::Args&);
        const char* text;
    };
    // The last row starts from default Args and so shows the joined form: all four texts,
    // separated by ", ", in the order address, port, task name, program.
    const Missing cases[] = {
        {[](auto& a) { a.morvane_ip.reset(); }, "no server address (-a ADDRESS)"},
        {[](auto& a) { a.morvane_port = ""; }, "no server port (-p PORT)"},
        {[](auto& a) { a.task_name.reset(); }, "no task name (-n TASK)"},
        {[](auto& a) { a.task_name = ""; }, "no task name (-n TASK)"},
        {[](auto& a) { a.workload.clear(); },
         "no program to run (PROGRAM [ARG ...] after the options)"},
        {[](auto& a) { a = CommandLine::Args{}; },
         "no server address (-a ADDRESS), no server port (-p PORT), no task name (-n TASK), "
         "no program to run (PROGRAM [ARG ...] after the options)"},
    };
    for (const auto& c : cases) {
        CommandLine::Args args = complete;
        c.change(args);
        EXPECT_EQ(CommandLine::missing_settings(args), c.text);
        // The text and the bool have to agree: whenever something is named as missing,
        // process_args must refuse the same arguments.
        EXPECT_FALSE(CommandLine::process_args(args)) << c.text;
    }
}

// The pointers lead into the strings of the caller, who must keep the vector alive and unchanged
// while argv is in use. Taking a non-const reference rules out a temporary and lets data() give
// the char* that argv needs.
std::vector<char*> argv_of(Strings& arguments) {
    std::vector<char*> argv;
    for (std::string& arg : arguments) {
        argv.push_back(arg.data());
    }
    // Like the argv of main, the array ends in a null pointer. Callers pass arguments.size() as
    // the count, which leaves it out.
    argv.push_back(nullptr);
    return argv;
}

// "/x/agent" must not be taken for the start of the workload. The "-d" stands behind "w" and so
// belongs to the workload, which is why debug stays false.
TEST_F(ProcessArgs, ProcessCommandLineSkipsTheProgramName) {
    Strings arguments = {"/x/agent", "-a", "h", "-p", "1", "-n", "j", "-t", "10", "w", "-d"};
    auto argv = argv_of(arguments);
    EXPECT_TRUE(process_command_line("agent", static_cast<int>(arguments.size()), argv.data()));
    EXPECT_EQ(CommandLine::workload, (Strings{"w", "-d"}));
    EXPECT_EQ(CommandLine::deadlock_interval, "10");
    EXPECT_FALSE(CommandLine::debug);
}

// "-t" takes "./app" as its value, so no program is left to run. The interval is stored all the
// same, and only the missing program is reported.
TEST_F(ProcessArgs, ProcessCommandLineGivesFalseForAnIncompleteLine) {
    Strings arguments = {"agent", "-a", "h", "-p", "1", "-n", "j", "-t", "./app"};
    auto argv = argv_of(arguments);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(process_command_line("agent", static_cast<int>(arguments.size()), argv.data()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "agent: no program to run (PROGRAM [ARG ...] after the options)\n");
    EXPECT_EQ(CommandLine::deadlock_interval, "./app");
}

TEST_F(ProcessArgs, ProcessCommandLineNamesTheMissingSettingOnceOnStandardError) {
    Strings arguments = {"agent", "-a", "h", "-p", "1", "./app"};
    auto argv = argv_of(arguments);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(process_command_line("agent", static_cast<int>(arguments.size()), argv.data()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "agent: no task name (-n TASK)\n");
}

TEST_F(ProcessArgs, ProcessCommandLineSaysNothingWhenTheLineIsComplete) {
    Strings arguments = {"agent", "-a", "h", "-p", "1", "-n", "j", "./app"};
    auto argv = argv_of(arguments);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(process_command_line("agent", static_cast<int>(arguments.size()), argv.data()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ProcessCommandLineDeathTest, MalformedLineExitsWithStatus2AndTwoLines) {
    Strings arguments = {"agent", "-a", "h", "-x", "-h", "./app"};
    auto argv = argv_of(arguments);
    // The statement runs in a child process, so its exit does not end the test program and the
    // static fields here stay untouched; that is why no fixture is needed. The pattern is anchored
    // at both ends, so anything printed besides the two lines fails the test.
    EXPECT_EXIT(process_command_line("agent", static_cast<int>(arguments.size()), argv.data()),
                ::testing::ExitedWithCode(2),
                "^usage: agent\nagent: error: unrecognized arguments: -x -h\n$");
}

}  // namespace
