/*
 * Turns argv into an Options value, into an absent one when help is asked for, or into an Error
 * with the problem as text. One pass from left to right fills the fields, and a failed check
 * throws Problem, which the handler around the whole function body turns into the returned Error.
 * Rules that tie several options together are checked after the pass, so the order of the options
 * doesn't matter to them.
 */
#include "dev_server_options.h"

#include <exception>

namespace dev_server {

const char* const USAGE =
    "usage: morvane_dev_server [--host ADDR] [--port N] [--port-file F]\n"
    "         (--generate-certs DIR | --cert F --key F) [--client-ca F]\n"
    "         [--record FILE] [--fail-status CODE [--fail-count N]] [--verbose]\n"
    "         [--cut-answer BYTES] [--max-body BYTES]\n"
    "         [--http-port N [--http-port-file F]] [--public-host HOST]\n";

namespace {

// What is wrong with the command line; thrown inside the parse only, and returned as its error.
struct Problem {
    std::string text;
};

// Being noreturn lets parse_number end in this call without a return statement.
[[noreturn]] void usage(const std::string& problem) {
    throw Problem{problem};
}

// Both bounds are included. stol stops at the first character that isn't part of the number, so
// comparing `used` with the length refuses "80x". For "abc", an empty text or a number too large
// for long it throws, and the empty handler leads to the same message.
long parse_number(const std::string& option, const std::string& text, long low, long high) {
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used == text.size() && value >= low && value <= high) {
            return value;
        }
    } catch (const std::exception&) {
    }
    usage(option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high));
}

}  // namespace

// Parsed by hand: the option libraries Debian packages (CLI11, cxxopts, Boost) would change
// the usage text and the messages that scripts and tests read.
Result<std::optional<Options>> parse_options(int argc, char** argv) try {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances the loop's own `i`, so the value isn't read again as an option. Whatever comes
        // next is taken: "--host --port" makes "--port" the host.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            // Leaves at once: later arguments and the certificate rules go unchecked, but a
            // problem before --help is still reported.
            return std::optional<Options>();
        }
        if (arg == "--host") {
            o.host = value();
        } else if (arg == "--port") {
            o.port = static_cast<int>(parse_number(arg, value(), 0, 65535));
        } else if (arg == "--port-file") {
            o.port_file = value();
        } else if (arg == "--generate-certs") {
            o.generate_certs = value();
        } else if (arg == "--cert") {
            o.cert = value();
        } else if (arg == "--key") {
            o.key = value();
        } else if (arg == "--client-ca") {
            o.client_ca = value();
        } else if (arg == "--record") {
            o.record = value();
        } else if (arg == "--fail-status") {
            o.fail_status = static_cast<int>(parse_number(arg, value(), 100, 599));
        } else if (arg == "--fail-count") {
            o.fail_count = parse_number(arg, value(), 0, 1000000000);
        } else if (arg == "--cut-answer") {
            o.cut_answer = static_cast<std::size_t>(parse_number(arg, value(), 0, 1000000));
        } else if (arg == "--max-body") {
            o.max_body = static_cast<std::size_t>(parse_number(arg, value(), 0, 1L << 40));
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--http-port") {
            o.http_port = static_cast<int>(parse_number(arg, value(), 0, 65535));
        } else if (arg == "--http-port-file") {
            o.http_port_file = value();
        } else if (arg == "--public-host") {
            o.public_host = value();
        } else {
            usage("unknown argument " + arg);
        }
    }
    // Equal sides mean that both ways were given or neither was: with no options it is true ==
    // true, with --generate-certs and --cert it is false == false. A lone --cert gets through here
    // and is caught by the next check.
    if (o.generate_certs.empty() == (o.cert.empty() && o.key.empty())) {
        usage("give either --generate-certs DIR or --cert F --key F");
    }
    if (o.generate_certs.empty() && (o.cert.empty() || o.key.empty())) {
        usage("--cert and --key go together");
    }
    return std::optional<Options>(std::move(o));
} catch (const Problem& problem) {
    return Error{0, problem.text};
}

}  // namespace dev_server
