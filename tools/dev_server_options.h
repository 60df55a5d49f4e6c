// The development back end's command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"

namespace dev_server {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string port_file;
    std::string generate_certs;
    std::string cert;
    std::string key;
    std::string client_ca;
    std::string record;
    int fail_status = 0;
    long fail_count = -1;                   // -1: every post fails when fail_status is set
    std::optional<std::size_t> cut_answer;  // answers broken off after this many bytes
    std::optional<std::size_t> max_body;    // larger bodies are refused with 413
    bool verbose = false;
    std::optional<int> http_port;
    std::string http_port_file;
    std::string public_host;
};

// The usage lines, for --help (on standard output, then the exit status 0) and after the problem
// of a wrong command line (on standard error, then 2).
extern const char* const USAGE;

// The options of argv; absent when --help asks for the usage. The error's text is the problem
// of a wrong command line.
Result<std::optional<Options>> parse_options(int argc, char** argv);

}  // namespace dev_server
