// The node's collection point: a Unix-domain stream socket server on the local master.
// Every connection runs on a thread of its own; each received chunk (at most 1 MiB) is one
// message, sorted into the trace pool, the deadlock buffer or the status buffer
// (collection/message_sort.h). Nothing is ever written back.
#pragma once

#include <memory>
#include <string>
#include <string_view>

class TracePool;
class NewestFirstBuffer;

class AgentServer {
  public:
    static constexpr std::size_t MAX_MESSAGE = 1048576;
    static constexpr int BACKLOG = 5;

    // Creates, binds and listens (backlog 5), sets the file's mode to 0600 and logs
    // "Create uds server". Throws std::system_error when any of that fails.
    AgentServer(std::string server_path, TracePool& buffer, NewestFirstBuffer& status_buffer,
                NewestFirstBuffer& deadlock_buffer);
    // Stops serving, shuts down the connections still open and joins their threads, and
    // removes the socket file.
    ~AgentServer();
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;

    // Accepts connections until shutdown(); each gets a thread named "Thread-N (handle)".
    void start();
    // Makes start() return (tests and benchmarks; the agent itself never stops serving).
    void shutdown();
    // Blocks until no connection is open: every peer has closed its end, connections accepted
    // during the wait included.
    void wait_for_open_connections();

    const std::string& server_path() const;

    class RequestHandler;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
