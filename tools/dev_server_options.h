// The development back end's command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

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

// The options of argv. --help prints the usage and ends the process with 0; a wrong command
// line prints the problem and the usage on standard error and ends it with 2.
Options parse_options(int argc, char** argv);

}  // namespace dev_server
