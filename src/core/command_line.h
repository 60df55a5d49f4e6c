// The agent's settings, parsed once from its command line.
//
//   agent -a ADDRESS -p PORT -n TASK [-d] [-t SECONDS] PROGRAM [ARG ...]
//
// Values stay exactly as typed (the port and the lock wait timeout stay texts). The fields are
// written once on the main thread before any other thread exists and are only read afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

class CommandLine {
  public:
    static inline std::vector<std::string> workload;
    static inline std::optional<std::string> ip;
    static inline std::optional<std::string> port;
    static inline std::optional<std::string> task_name;
    static inline bool debug = false;
    static inline std::optional<std::string> deadlock_interval;

    // What the parser gives for one command line.
    struct Args {
        std::optional<std::string> morvane_ip;
        std::optional<std::string> morvane_port;
        std::optional<std::string> task_name;
        bool debug = false;
        std::string deadlock_interval;  // empty when -t is not given
        std::vector<std::string> workload;
    };

    // Copies args into the fields; true when the workload is not empty and the address, the
    // port and the task name are present and not empty.
    static bool process_args(const Args& args);

    // What process_args finds missing, for the user: "no task name (-n TASK)", several joined
    // by ", "; empty when nothing is.
    static std::string missing_settings(const Args& args);

    // Back to the values before parsing (for tests).
    static void reset();
};

// Parses the arguments after the program's own name: the parsed values, or as the error's text
// the error line that a malformed command line gets (without the program's name in front).
// Pure: prints nothing, exits nothing.
Result<CommandLine::Args> parse_command_line(const std::vector<std::string>& arguments);

// Parses argv into CommandLine. A malformed command line writes the usage line and the error
// line to standard error and ends the process with exit status 2. Returns process_args' result;
// when it is false, one line "PROGRAM: " followed by missing_settings() goes to standard error.
bool process_command_line(const std::string& program, int argc, char** argv);
