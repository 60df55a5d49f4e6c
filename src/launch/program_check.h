// Why the rank's program cannot be started, told by the agent itself: lldb-server's own message
// for a failed execve may lack the error's text ("execve", "execve failed: ").
#pragma once

#include <optional>
#include <string>

// What execve of `program` would fail with, found without starting it: "the program '/x' could
// not be started: No such file or directory". Nothing when it looks startable. Like
// lldb-server, the name is not looked up in PATH: a name without a slash is a file of the
// working directory, and the text says so.
std::optional<std::string> program_start_problem(const std::string& program);
