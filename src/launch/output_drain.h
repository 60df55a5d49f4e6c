// Keeps reading lldb-server's standard output and error after the launch probe, so that it never
// blocks on a full pipe, and writes what it prints to the log at debug level, line by line.
// What the launch probe already read is logged first. The destructor stops the reading thread;
// output still unread by then is dropped.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "base/stoppable_thread.h"
#include "base/unique_fd.h"

class OutputDrain {
  public:
    OutputDrain(UniqueFd out, UniqueFd err, std::string already_out, std::string already_err);
    ~OutputDrain();
    OutputDrain(const OutputDrain&) = delete;
    OutputDrain& operator=(const OutputDrain&) = delete;

  private:
    void loop(int stop_fd);

    UniqueFd out_;
    UniqueFd err_;
    std::array<std::string, 2> pending_;
    std::optional<StoppableThread> thread_;
};
