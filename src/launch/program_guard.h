// The guard of the rank's program against an agent that is killed, at any moment of the launch
// and after it.
//
// lldb-server starts the program in a process group of its own and, killed, detaches from it and
// lets it run. The guard exists before lldb-server does: a keeper process, forked from the agent
// into a process group of its own (so that a signal to the agent's group does not reach it), waits
// on a pipe whose only writer is the agent. Everything that is to end with the agent carries a
// mark, an environment entry with a random value that lldb-server hands on to the program and
// the program to what it starts. When the pipe ends without a word (the agent has died, however),
// the keeper kills every process whose environment, as /proc gives it, holds the mark, round after
// round until none is left. A program that writes over its own initial environment block loses
// the mark.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

class ProgramGuard {
  public:
    // The name of the environment entry that marks what the keeper ends.
    static constexpr const char* VARIABLE = "AGENT_PROGRAM_GUARD";

    // Forks the keeper; the error says why it could not be ("fork keeper: <reason>").
    static Result<std::unique_ptr<ProgramGuard>> start();

    // Ends the keeper as the agent's death does: what carries the mark is killed first. Waits for
    // the keeper.
    ~ProgramGuard();
    ProgramGuard(const ProgramGuard&) = delete;
    ProgramGuard& operator=(const ProgramGuard&) = delete;

    // "AGENT_PROGRAM_GUARD=<value>".
    const std::string& mark() const { return mark_; }
    // The keeper, a child of this process; -1 once it has gone.
    pid_t keeper_pid() const { return keeper_pid_; }

    // environment with the mark in it, in place of any entry of the same name.
    std::vector<std::string> marked(std::vector<std::string> environment) const;

    // Lets the keeper go without killing anything (all that it guarded has been collected), and
    // waits for it.
    void release();

  private:
    ProgramGuard(std::string mark, UniqueFd pipe, pid_t keeper);
    void wait_for_keeper();

    std::string mark_;
    UniqueFd pipe_;  // the write end: a byte lets the keeper go, its end makes it kill
    pid_t keeper_pid_;
};
