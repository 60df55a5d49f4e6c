// What the development back end answers: the agent's three kinds of post over TLS, the live
// page and /api/state. Each post accepted is recorded as one JSON line and kept in a
// live_state::State; the page and the API read that state.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "base/result.h"
#include "dev_server_options.h"
#include "live_state.h"

namespace httplib {
class Server;
}

namespace dev_server {

// Seconds since the epoch, the records' "time".
double unix_now();

// One JSON line per accepted request; a whole line is written at once so that a reader that
// tails the file, or a server killed between two posts, never leaves half a record.
class Recorder {
  public:
    Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder();
    // An empty path records nothing. The error ("cannot open <path>: <reason>") when the file
    // cannot be opened.
    Result<void> open(const std::string& path);
    void append(std::string line);
    // Held while the process ends so that no line is cut short.
    std::mutex& mutex() { return mutex_; }

  private:
    int fd_ = -1;
    std::mutex mutex_;
};

// Standard output, one whole line at a time from any thread.
class Console {
  public:
    void line(const std::string& text);

  private:
    std::mutex mutex_;
};

// Answers that a failure test asked for, either for every post or for the first N.
class FailurePlan {
  public:
    FailurePlan(int status, long count) : status_(status), left_(count) {}
    int next_status();

  private:
    int status_;
    std::atomic<long> left_;
};

// What the routes share; every part outlives the servers.
struct Backend {
    const Options& options;
    Recorder& recorder;
    Console& console;
    FailurePlan& failures;
    live_state::State& state;
};

// The agent's posts (rank_info, group_info, deadlock): each is recorded, answered as the
// failure plan says, and kept when it was accepted. Bodies above --max-body get 413 and are
// recorded by size only; bodies that are not JSON get 400 and are not recorded.
void add_agent_posts(httplib::Server& server, Backend& backend);

// The live page at / and the state at /api, /api/ and /api/state (never cached). Attach
// commands name --public-host, else the host the client asked for.
void add_live_page(httplib::Server& server, Backend& backend);

// With --verbose, one console line per request. The TLS server's lines give the body's size
// and the peer; the plain one's only the method, path and status.
void log_requests(httplib::Server& server, Backend& backend, bool tls);

}  // namespace dev_server
