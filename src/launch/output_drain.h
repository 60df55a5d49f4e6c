// Keeps reading lldb-server's standard output and error after the launch probe, so that it never
// blocks on a full pipe, and writes what it prints to the log at debug level, line by line.
// What the launch probe already read is logged first. The destructor stops the reading thread;
// output still unread by then is dropped.
#pragma once

#include <array>
#include <string>
#include <thread>

#include "base/unique_fd.h"

class OutputDrain {
  public:
    OutputDrain(UniqueFd out, UniqueFd err, std::string already_out, std::string already_err);
    ~OutputDrain();
    OutputDrain(const OutputDrain&) = delete;
    OutputDrain& operator=(const OutputDrain&) = delete;

  private:
    void loop();

    UniqueFd out_;
    UniqueFd err_;
    UniqueFd stop_;
    std::array<std::string, 2> pending_;
    std::thread thread_;
};
