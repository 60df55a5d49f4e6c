// The node's collection point: a Unix-domain stream socket server on the local master.
// Every connection runs on a thread of its own; each received chunk (at most 1 MiB) is one
// message, sorted into the trace pool, the deadlock buffer or the status buffer
// (collection/message_sort.h). Nothing is ever written back.
//
// What a peer can make it hold is bounded: at most max_connections connections are open at
// once (further ones are accepted and closed at once, and counted); a chunk larger than the
// connection's small buffer is received into one of LARGE_RECEIVES shared 1 MiB buffers (a
// connection holds one only while it receives and sorts that chunk), whose pages go back to the
// system once the buffer has stayed unused for a cycle of release_idle_buffers(); a
// connection's thread is joined as soon as it ends.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class TracePool;
class NewestFirstBuffer;

class AgentServer {
  public:
    static constexpr std::size_t MAX_MESSAGE = 1048576;
    // The most connections open at once, whatever the descriptor limit: with the cost of each
    // (its thread, about 12 KiB resident) it bounds the server's memory. A rank holds about
    // CONNECTIONS_PER_RANK (its agent's and the preload library's), so this serves a node of
    // over 1300 ranks.
    static constexpr std::size_t MAX_CONNECTIONS = 4096;
    static constexpr std::size_t CONNECTIONS_PER_RANK = 3;
    // Descriptors left to the rest of the process (log, back-end connections, lldb-server's
    // pipes, the PMI relay) when the connection limit is taken from the descriptor limit.
    static constexpr std::size_t RESERVED_DESCRIPTORS = 64;
    // Chunks larger than a connection's small buffer received at once, each into a 1 MiB
    // buffer of the server's; a connection waits for one only while others sort theirs.
    static constexpr std::size_t LARGE_RECEIVES = 8;
    // The soft descriptor limit less RESERVED_DESCRIPTORS, at most MAX_CONNECTIONS.
    static std::size_t connection_limit();
    // The listen queue: the system's largest (/proc/sys/net/core/somaxconn, else SOMAXCONN).
    // The processes of a node connect all at once at MPI_Init, without blocking; with a short
    // queue most of them would be refused.
    static int backlog();

    // Creates, binds and listens (backlog()), sets the file's mode to 0600 and logs
    // "Create uds server". Throws std::system_error when any of that fails.
    AgentServer(std::string server_path, TracePool& buffer, NewestFirstBuffer& status_buffer,
                NewestFirstBuffer& deadlock_buffer,
                std::size_t max_connections = connection_limit());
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
    std::size_t max_connections() const;

    // What the server turned away since the last call.
    struct Refusals {
        std::size_t connections = 0;     // closed at once: max_connections were open
        std::size_t failed_accepts = 0;  // accepts that failed for lack of descriptors/memory
        int accept_error = 0;            // the last such failure's errno
        std::size_t not_status = 0;      // messages dropped: neither traces, records nor status
    };
    Refusals take_refusals();

    // What the server holds now.
    struct Load {
        std::size_t open_connections = 0;
        std::size_t connection_threads = 0;  // started and not yet joined, open ones included
        std::size_t large_buffers = 0;       // mapped, in use or not
        std::size_t large_buffer_bytes = 0;  // of those, received into since last given back
    };
    Load load() const;
    // Gives back the pages of the large receive buffers that no connection has taken since the
    // previous call; the buffers in use keep theirs, so a steady stream of large messages lands
    // in pages already there. The report loop calls it once per cycle.
    void release_idle_buffers();
    // One warning per kind of refusal since the last call, with its count (the report loop calls
    // it once per cycle, so that a flood of refusals is a line a second, not a line each).
    void log_refusals();

    class RequestHandler;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
