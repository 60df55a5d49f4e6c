/*
 * Implements the handlers of the development back end and the helpers they share. An agent post
 * passes the size limit, the JSON parser, the failure plan and the recorder, and reaches the live
 * state only if the planned status is a success; the page and the API read from that state. The
 * server may run handlers on several threads, so Recorder and Console each guard their output with
 * a mutex and FailurePlan counts with an atomic.
 */
#include "dev_routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

// The pkg-config flags define CPPHTTPLIB_OPENSSL_SUPPORT, as the shared library was built.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "backend/routes.h"

namespace dev_server {
namespace {

void accept_post(Backend& backend, const httplib::Request& req, httplib::Response& res) {
    const Options& options = backend.options;
    // The limit is inclusive: with 100, a body of 100 bytes passes and one of 101 is refused.
    // Without a limit set, the check is skipped.
    if (options.max_body && req.body.size() > *options.max_body) {
        // As a back end behind a proxy with a body limit answers; the body is not kept.
        nlohmann::ordered_json record;
        record["time"] = unix_now();
        record["path"] = req.path;
        record["peer"] = req.remote_addr;
        record["body_bytes"] = req.body.size();
        record["status"] = 413;
        backend.recorder.append(record.dump());
        res.status = 413;
        res.set_content("body too large\n", "text/plain");
        return;
    }
    nlohmann::ordered_json body;
    try {
        body = nlohmann::ordered_json::parse(req.body);
    } catch (const nlohmann::json::exception& e) {
        res.status = 400;
        res.set_content(std::string("body is not JSON: ") + e.what() + "\n", "text/plain");
        return;
    }
    // Drawn only after the size and JSON checks, so a post refused by either does not use up one
    // of the planned failures.
    const int status = backend.failures.next_status();
    nlohmann::ordered_json record;
    record["time"] = unix_now();
    record["path"] = req.path;
    record["peer"] = req.remote_addr;
    record["body"] = body;
    record["status"] = status;
    backend.recorder.append(record.dump());
    // A post the plan fails is on record with its status but leaves the live state unchanged, as
    // if the back end had not taken it.
    if (status >= 200 && status < 300) {
        backend.state.ingest(req.path, body, unix_now(), req.remote_addr);
    }
    res.status = status;
    res.set_content("{}", "application/json");
}

}  // namespace

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Recorder::~Recorder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// An empty path leaves fd_ at -1, which turns append into a no-op. O_APPEND keeps the records of
// earlier runs and puts each write at the end of the file.
Result<void> Recorder::open(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        return errno_error(errno, "cannot open " + path);
    }
    return {};
}

void Recorder::append(std::string line) {
    if (fd_ < 0) {
        return;
    }
    // The newline joins the text before writing, so both normally go out in one call. The lock
    // spans the whole loop, so when a write is partial no other thread's record can land in the
    // middle of the line.
    line += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void Console::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    // Without the flush, lines sent to a pipe or file would sit in the buffer instead of showing
    // at once.
    std::fflush(stdout);
}

// Status 0 means no plan and a negative count means a failure every time. Otherwise the first N
// calls fail: status 503 with count 2 gives 503, 503, then 200.
int FailurePlan::next_status() {
    if (status_ == 0) {
        return 200;
    }
    if (left_ < 0) {
        return status_;
    }
    long left = left_.load();
    while (left > 0) {
        // When another thread changed the counter first, the exchange fails and reloads `left`,
        // and the loop tests it again. Two posts thus cannot take the same turn, and the counter
        // stops at 0; a plain decrement could pass below it, where negative means for ever.
        if (left_.compare_exchange_weak(left, left - 1)) {
            return status_;
        }
    }
    return 200;
}

void add_agent_posts(httplib::Server& server, Backend& backend) {
    for (const std::string& route :
         {routes::RANK_INFO, routes::GROUP_INFO, routes::DEADLOCK_INFO}) {
        server.Post(route, [&backend](const httplib::Request& req, httplib::Response& res) {
            accept_post(backend, req, res);
        });
    }
}

void add_live_page(httplib::Server& server, Backend& backend) {
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(live_state::page(), "text/html; charset=utf-8");
    });
    // The optional group matches /api, /api/ and /api/state with one handler.
    server.Get(
        R"(/api(/|/state)?)", [&backend](const httplib::Request& req, httplib::Response& res) {
            std::string host = backend.options.public_host;
            if (host.empty()) {
                host = live_state::host_of(req.get_header_value("Host"), backend.options.host);
            }
            res.set_header("Cache-Control", "no-store");
            res.set_content(backend.state.to_json(host).dump(), "application/json");
        });
}

void log_requests(httplib::Server& server, Backend& backend, bool tls) {
    Console& console = backend.console;
    if (!tls) {
        // Capturing the reference binds to the Console inside the backend, not to this function's
        // local name, so the logger stays valid after the return for as long as that Console
        // lives.
        server.set_logger([&console](const httplib::Request& req, const httplib::Response& res) {
            console.line("http " + req.method + " " + req.path + " -> " +
                         std::to_string(res.status));
        });
        return;
    }
    server.set_logger([&console](const httplib::Request& req, const httplib::Response& res) {
        console.line("https " + req.method + " " + req.path + " -> " + std::to_string(res.status) +
                     " (" + std::to_string(req.body.size()) + " bytes from " + req.remote_addr +
                     ":" + std::to_string(req.remote_port) + ")");
    });
}

}  // namespace dev_server
