// MPICH's processes reach their process manager (hydra's proxy, Slurm's PMI plugin) through a
// descriptor they inherit, named by PMI_FD. lldb-server hands the program it starts no
// descriptor beyond the standard three, so such a program fails in MPI_Init. The relay keeps
// that descriptor in the agent and lets the program reach it by address instead, in MPICH's
// PMI_PORT mode: the program connects to PMI_PORT and introduces itself with
// "cmd=initack pmiid=ID"; the relay answers that introduction itself, with the size and rank a
// process manager in port mode would send, and from then on copies the bytes of both ways
// unchanged. Only connections from the agent's own user are served, and only one session.
// Until the program has introduced itself the relay keeps accepting: up to MAX_WAITING
// connections wait for their introduction side by side, each for at most the handshake time-out,
// so that a connection that says nothing never stands between the program and MPI_Init.
//
// The destructor stops the relay's thread and closes everything it holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/stoppable_thread.h"
#include "base/unique_fd.h"

class PmiRelay {
  public:
    // What the relay answers the program's introduction with.
    struct Identity {
        std::string size;
        std::string rank;
    };

    // Listens on 127.0.0.1 (a port the system picks) for the program, and relays to manager,
    // which it owns from here on. The error's text says why it could not.
    static Result<std::unique_ptr<PmiRelay>> start(
        UniqueFd manager, Identity identity,
        std::chrono::milliseconds handshake_timeout = HANDSHAKE_TIMEOUT);

    // A program sends its introduction at once after connecting; ten seconds is ample on a
    // loaded node.
    static constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{10000};
    // Connections of the agent's user waiting for their introduction at one time; a further
    // one closes the one that has waited longest.
    static constexpr std::size_t MAX_WAITING = 16;

    ~PmiRelay();
    PmiRelay(const PmiRelay&) = delete;
    PmiRelay& operator=(const PmiRelay&) = delete;

    int port() const { return port_; }
    // True once a session has ended, by either side.
    bool finished() const { return finished_; }

    // The program's environment ("NAME=value"): PMI_FD gone, PMI_PORT and PMI_ID set.
    std::vector<std::string> program_environment(const std::vector<std::string>& environment) const;

  private:
    // Throws std::system_error when the thread cannot be set up.
    PmiRelay(UniqueFd manager, UniqueFd listener, int port, Identity identity,
             std::chrono::milliseconds handshake_timeout);
    void loop(int stop_fd);
    // The next connection when it is the agent's own user's; nothing otherwise.
    UniqueFd accept_own_user();
    // The session with the program that has introduced itself, until either side ends it.
    void relay(UniqueFd client, std::string_view after_introduction, int stop_fd);

    UniqueFd manager_;
    UniqueFd listener_;
    int port_;
    Identity identity_;
    std::chrono::milliseconds handshake_timeout_;
    std::atomic<bool> finished_{false};
    std::optional<StoppableThread> thread_;  // last: stopped before the rest goes
};

// The descriptor that PMI_FD names in environment ("NAME=value" entries), when it is a number
// naming a descriptor open in this process; the descriptor is made close-on-exec.
std::optional<int> inherited_pmi_fd(const std::vector<std::string>& environment);

// The uid owning the loopback TCP connection from local_port to remote_port, as this network
// namespace's /proc/net/tcp lists it (the tcp_table text given); nullopt when not listed.
std::optional<unsigned> loopback_connection_owner(const std::string& tcp_table, int local_port,
                                                  int remote_port);
