/*
 * Turns the argument list into settings in two stages: a parse that gives values or an error text,
 * then a copy into the static fields of CommandLine. Parser walks from the left, index_ marking
 * the first argument not yet used; an option may also use up the argument after it, and the first
 * argument that is not option-like begins the workload. Values gather in args_; error_ stops the
 * walk at once, while unknown options are collected and reported together at its end.
 * process_command_line drives both stages and ends the process when the parse fails.
 */
#include "core/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// The options in the order of their table: the order in which an ambiguous beginning lists the
// options it could name.
struct Option {
    char short_name;
    std::string_view long_name;
    bool takes_value;
};

// The numbers are the row positions in OPTIONS: take() computes a row's index by pointer
// difference and switches on it. Reorder or extend both together, or a value lands in the wrong
// setting.
enum OptionIndex { ADDRESS, PORT, TASK_NAME, DEBUG, DEADLOCK_INTERVAL };

constexpr Option OPTIONS[] = {
    {'a', "--address", true},           {'p', "--port", true},
    {'n', "--task-name", true},         {'d', "--debug", false},
    {'t', "--deadlock-interval", true},
};

// Gives both spellings for error lines, such as "-p/--port".
std::string display_name(const Option& option) {
    return std::string("-") + option.short_name + "/" + std::string(option.long_name);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "-5", "-1.5", "-.5": values and workload arguments, never options.
bool is_negative_number(std::string_view arg) {
    // A lone "-" is no number, and the size check also makes arg[0] valid for empty text.
    if (arg.size() < 2 || arg[0] != '-') {
        return false;
    }
    std::string_view rest = arg.substr(1);
    auto dot = rest.find('.');
    std::string_view whole = rest.substr(0, dot);
    for (char c : whole) {
        if (!is_digit(c)) {
            return false;
        }
    }
    // Without a dot there must be at least one digit. With one, the whole part may be empty
    // ("-.5") but the fraction may not, so "-5." fails here, and "-1.2.3" fails because the
    // fraction "2.3" holds a second dot.
    if (dot == std::string_view::npos) {
        return !whole.empty();
    }
    std::string_view fraction = rest.substr(dot + 1);
    if (fraction.empty()) {
        return false;
    }
    for (char c : fraction) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// A hyphen-led argument of more than one character that is not a negative number. "--" counts;
// whether it names an option is decided separately.
bool looks_like_option(std::string_view arg) {
    // A lone "-" and empty text therefore count as plain words: they can be an option's value or
    // begin the workload. "-5x" and "-1e5" are option-like, since they are not plain decimal
    // numbers.
    return arg.size() > 1 && arg[0] == '-' && !is_negative_number(arg);
}

// The result points into OPTIONS itself, never at a copy, which the pointer difference in take()
// relies on.
const Option* find_short(char name) {
    for (const Option& option : OPTIONS) {
        if (option.short_name == name) {
            return &option;
        }
    }
    return nullptr;
}

// The options that a long form or a beginning of one may name: the exact long form alone, or
// every long form that the text begins, in table order.
std::vector<const Option*> match_long(std::string_view name) {
    std::vector<const Option*> matches;
    // At least one character must follow the two hyphens; otherwise "--=x", whose name part is
    // "--", would begin every long form.
    if (name.size() < 3) {
        return matches;
    }
    for (const Option& option : OPTIONS) {
        if (option.long_name == name) {
            return {&option};
        }
        // "--p" gives PORT alone. "--d" and "--de" give both "--debug" and "--deadlock-interval",
        // and "--dea" is the shortest beginning that settles on the second.
        if (option.long_name.starts_with(name)) {
            matches.push_back(&option);
        }
    }
    return matches;
}

std::string ambiguous_error(std::string_view arg, const std::vector<const Option*>& matches) {
    std::string text = "ambiguous option: " + std::string(arg) + " could match ";
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += matches[i]->long_name;
    }
    return text;
}

// The error when arg, standing where a value is expected, is an ambiguous beginning of long
// options; empty otherwise.
std::string ambiguity_of(std::string_view arg) {
    // Short options cannot be ambiguous, so they are left to the caller's ordinary check.
    if (!arg.starts_with("--")) {
        return {};
    }
    std::string_view name = arg.substr(0, arg.find('='));
    auto matches = match_long(name);
    return matches.size() > 1 ? ambiguous_error(arg, matches) : std::string{};
}

class Parser {
  public:
    // The arguments are held by reference and must outlive the parser. One parser serves one run,
    // since index_ and the gathered results are not set back.
    explicit Parser(const std::vector<std::string>& arguments) : arguments_(arguments) {}

    Result<CommandLine::Args> run() {
        while (index_ < arguments_.size() && error_.empty()) {
            const std::string& arg = arguments_[index_];
            if (!looks_like_option(arg) || arg == "--") {
                break;  // the workload starts here
            }
            // Steps past the option before handling it, because take() looks for a separate value
            // at arguments_[index_].
            ++index_;
            if (arg.starts_with("--")) {
                long_option(arg);
            } else {
                short_options(arg);
            }
        }
        // An error that stopped the walk wins over the unknown options collected before it. Since
        // an unknown option does not stop the walk, "--foo --bar prog" names both in one message.
        if (error_.empty() && !unrecognized_.empty()) {
            error_ = "unrecognized arguments:";
            for (const std::string& arg : unrecognized_) {
                error_ += " " + arg;
            }
        }
        if (!error_.empty()) {
            // The code is 0 because no system call failed; the text carries the whole message.
            return Error{0, error_};
        }
        args_.workload.assign(arguments_.begin() + static_cast<std::ptrdiff_t>(index_),
                              arguments_.end());
        return args_;
    }

  private:
    void long_option(const std::string& arg) {
        auto equals = arg.find('=');
        // The name ends before the first '='; without one, substr with npos keeps the whole
        // argument. Later '=' signs belong to the value: "--task-name=a=b" gives "a=b".
        std::string_view name = std::string_view(arg).substr(0, equals);
        auto matches = match_long(name);
        if (matches.empty()) {
            unrecognized_.push_back(arg);
            return;
        }
        if (matches.size() > 1) {
            error_ = ambiguous_error(arg, matches);
            return;
        }
        if (equals == std::string::npos) {
            take(*matches.front(), std::nullopt);
        } else {
            take(*matches.front(), arg.substr(equals + 1));
        }
    }

    // "-p", "-p443", "-p=443", "-d", "-dt20", "-dt": flags may be followed by further short
    // options in the same argument; an option that takes a value takes the rest of it.
    void short_options(const std::string& arg) {
        // arg[1] exists because looks_like_option() demands more than one character, and it is not
        // '-' because run() sends "--" forms to long_option().
        const Option* first = find_short(arg[1]);
        if (first == nullptr) {
            unrecognized_.push_back(arg);
            return;
        }
        std::size_t pos = 1;
        const Option* option = first;
        while (true) {
            std::string_view rest = std::string_view(arg).substr(pos + 1);
            if (option->takes_value) {
                if (rest.empty()) {
                    take(*option, std::nullopt);
                } else {
                    // One leading '=' is dropped, so "-p443" and "-p=443" both give "443". "-p="
                    // gives an empty value, which counts as given here and is turned down later by
                    // present().
                    take(*option, std::string(rest.starts_with('=') ? rest.substr(1) : rest));
                }
                return;
            }
            take(*option, std::nullopt);
            if (rest.empty()) {
                return;
            }
            // For "-dt20" the flag is taken first, then 't' is found and takes "20". An unknown
            // letter after a flag is an error of that flag, not an unrecognized argument: both
            // "-dx" and "-d=x" report that -d/--debug ignored 'x'.
            const Option* next = rest[0] == '=' ? nullptr : find_short(rest[0]);
            if (next == nullptr) {
                std::string_view attached = rest.starts_with('=') ? rest.substr(1) : rest;
                error_ = "argument " + display_name(*option) + ": ignored explicit argument '" +
                         std::string(attached) + "'";
                return;
            }
            option = next;
            ++pos;
        }
    }

    // Stores one option. An attached value is used as it is, even if empty or hyphen-led; without
    // one, the next argument is used up if it can be a value. A repeated option overwrites its
    // earlier value.
    void take(const Option& option, std::optional<std::string> attached) {
        if (!option.takes_value) {
            if (attached) {
                error_ = "argument " + display_name(option) + ": ignored explicit argument '" +
                         *attached + "'";
                return;
            }
            // The table has a single flag, so no index is checked here; a second flag would need
            // its own case.
            args_.debug = true;
            return;
        }
        if (!attached) {
            if (index_ < arguments_.size()) {
                const std::string& next = arguments_[index_];
                // Asked before the general check so that "-a --d" reports the ambiguity of "--d"
                // and not a missing argument for -a.
                if (std::string ambiguity = ambiguity_of(next); !ambiguity.empty()) {
                    error_ = std::move(ambiguity);
                    return;
                }
                // Negative numbers, "-" and empty text pass as values. Moving index_ on keeps
                // run() from reading the value again as the start of the workload.
                if (!looks_like_option(next)) {
                    attached = next;
                    ++index_;
                }
            }
            if (!attached) {
                error_ = "argument " + display_name(option) + ": expected one argument";
                return;
            }
        }
        switch (&option - OPTIONS) {
            case ADDRESS:
                args_.morvane_ip = std::move(attached);
                break;
            case PORT:
                args_.morvane_port = std::move(attached);
                break;
            case TASK_NAME:
                args_.task_name = std::move(attached);
                break;
            case DEADLOCK_INTERVAL:
                // Attached always holds a text by this point. This field is a plain string, unlike
                // the other three, so the text itself is moved out.
                args_.deadlock_interval = std::move(*attached);
                break;
            default:
                break;
        }
    }

    const std::vector<std::string>& arguments_;
    std::size_t index_ = 0;
    CommandLine::Args args_;
    std::vector<std::string> unrecognized_;
    std::string error_;
};

// An option given with empty text, as in "-p=", counts as missing.
bool present(const std::optional<std::string>& value) {
    return value && !value->empty();
}

}  // namespace

// The fields are overwritten even when the result is false. deadlock_interval then holds a value
// in any case, empty text when -t was not given; it has no value only before this call or after
// reset().
bool CommandLine::process_args(const Args& args) {
    workload = args.workload;
    ip = args.morvane_ip;
    port = args.morvane_port;
    task_name = args.task_name;
    debug = args.debug;
    deadlock_interval = args.deadlock_interval;
    return !workload.empty() && present(ip) && present(port) && present(task_name);
}

// Tests the same four conditions as process_args() and must change with it, or a refused command
// line could print an empty reason. With only a port and a program given, the text is "no server
// address (-a ADDRESS), no task name (-n TASK)".
std::string CommandLine::missing_settings(const Args& args) {
    std::string text;
    const auto add = [&text](bool missing, const char* what) {
        if (missing) {
            text += (text.empty() ? "" : ", ") + std::string(what);
        }
    };
    add(!present(args.morvane_ip), "no server address (-a ADDRESS)");
    add(!present(args.morvane_port), "no server port (-p PORT)");
    add(!present(args.task_name), "no task name (-n TASK)");
    add(args.workload.empty(), "no program to run (PROGRAM [ARG ...] after the options)");
    return text;
}

void CommandLine::reset() {
    workload.clear();
    ip.reset();
    port.reset();
    task_name.reset();
    debug = false;
    deadlock_interval.reset();
}

Result<CommandLine::Args> parse_command_line(const std::vector<std::string>& arguments) {
    return Parser(arguments).run();
}

bool process_command_line(const std::string& program, int argc, char** argv) {
    std::vector<std::string> arguments;
    // Starts at 1 because argv[0] is the program's own name; the messages use the program
    // parameter instead.
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    const auto result = parse_command_line(arguments);
    if (!result) {
        // Every option is hidden from the usage line, and there is no help to point to.
        std::fprintf(stderr, "usage: %s\n%s: error: %s\n", program.c_str(), program.c_str(),
                     result.error().text.c_str());
        std::fflush(stderr);
        std::exit(2);
    }
    if (CommandLine::process_args(*result)) {
        return true;
    }
    // Under a launcher an agent that stops here looks hung through its exit delay: the line
    // says why.
    std::fprintf(stderr, "%s: %s\n", program.c_str(),
                 CommandLine::missing_settings(*result).c_str());
    std::fflush(stderr);
    return false;
}
