// Every path below the root directory that one job's agents share (the parent of the agent's
// own directory unless given; it may be one file system shared by every node):
//
//   <root>/lldb-server           the debugger server that each agent launches
//   <root>/libostrel.so          the preload library of the rank's program
//   <root>/libstdc++.so          the C++ runtime preloaded where the system's cannot be loaded
//   <root>/vantrel/              the back end's TLS material
//   <root>/rank<G>/              the work directory of global rank G
//   <root>/rank<G>/agent.log     its agent's log
//   <root>/rank<G>/server.sock   the node's socket, when G is the node's local master
//   <root>/rank<G>/master        that local master's record (core/placement.h)
//   <root>/masters/<host name>   the host's pointer to its local master
//
// The root "/" gives "/name", not "//name".
#pragma once

#include <cstdint>
#include <string>

class RootLayout {
  public:
    explicit RootLayout(std::string root);

    const std::string& root() const { return root_; }
    // The root with a final "/".
    std::string prefix() const;

    std::string lldb_server() const;
    std::string preload_library() const;
    std::string runtime_library() const;
    // With a final "/", as the HTTPS component takes it.
    std::string tls_directory() const;

    std::string rank_directory(std::int64_t rank) const;
    std::string log_file(std::int64_t rank) const;
    std::string socket(std::int64_t rank) const;
    std::string master_record(std::int64_t rank) const;

    std::string masters_directory() const;
    std::string host_pointer(const std::string& host) const;

  private:
    std::string under_root(const std::string& name) const;
    std::string in_rank_directory(std::int64_t rank, const char* name) const;

    std::string root_;
};
