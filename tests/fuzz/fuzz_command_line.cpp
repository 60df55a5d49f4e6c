// The command line and the input checks: the input is the argument list, split at zero bytes.
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/utils.h"
#include "fuzz_support.h"

namespace {

// The checks' contract for a task name: 1 to 64 of letters, digits and _-+.(), no leading period.
bool is_task_name(const std::string& name) {
    // The length limit is inclusive: 64 characters pass and 65 do not. A period is refused only in
    // front, so "a.b" passes and ".a" does not.
    if (name.empty() || name.size() > 64 || name.front() == '.') {
        return false;
    }
    for (const char c : name) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("_-+.()").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Turns a check that throws into a yes or no. Only InputCheckError counts as a refusal; any other
// exception escapes and stops the fuzzer as a crash.
template <typename Check>
bool passes(Check check, const std::string& value) {
    try {
        check(value);
        return true;
    } catch (const InputCheckError&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments;
    for (const auto piece : fuzz::split_at_zero(fuzz::as_text(data, size))) {
        arguments.emplace_back(piece);
    }

    const auto parsed = parse_command_line(arguments);
    if (!parsed && parsed.error().text.empty()) {
        fuzz::fail("a parse that fails says why", "");
    }
    if (parsed) {
        // The parsed options are static state, so they are reset before and after use; otherwise
        // one input's options would carry over into the next.
        CommandLine::reset();
        CommandLine::process_args(*parsed);
        const bool accepted = pre_check_for_agent_input();
        // A missing name counts as "", which is_task_name refuses, so accepting a command line
        // without a name fails here too.
        if (accepted && !is_task_name(CommandLine::task_name.value_or(""))) {
            fuzz::fail("a bad task name passed the checks", CommandLine::task_name.value_or(""));
        }
        CommandLine::reset();
    }

    for (const auto& value : arguments) {
        // Both forms of the check must agree with the contract in both directions, refusing a good
        // name being as wrong as taking a bad one.
        if (check_task_name_is_valid(value) != is_task_name(value) ||
            passes(pre_check_task_name, value) != is_task_name(value)) {
            fuzz::fail("the task name check", value);
        }
        const bool natural = check_param_is_natural_integer(value);
        // Tested one way only: a natural number that the port check refuses is no failure.
        if (passes(pre_check_ssh_port, value) && !natural) {
            fuzz::fail("a port that is no natural number", value);
        }
        // The empty value is left out, so either answer to it is accepted here.
        if (!value.empty() && passes(pre_check_deadlock_interval, value) && !natural) {
            fuzz::fail("a lock wait timeout that is no natural number", value);
        }
    }
    return 0;
}
