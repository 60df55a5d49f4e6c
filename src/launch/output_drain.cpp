// Turns the raw bytes of two pipes into log lines on a background thread. The constructor stores
// the pipes and the text already read, then starts the thread. The thread logs the complete lines
// of that text, then alternates waiting and reading until both pipes have closed or a stop is
// requested, and at the end flushes the unfinished lines.
#define LOG_UNIT "agent"
#include "launch/output_drain.h"

#include <array>
#include <string>

#include "core/log.h"
#include "launch/output_pipes.h"

namespace {

// Logs every complete line of pending and keeps the unfinished rest; a very long line is
// logged in pieces so that a stream without line breaks cannot grow without bound.
void log_lines(std::string& pending, const char* stream, bool flush_rest) {
    constexpr std::size_t kMaxLine = 64 * 1024;
    std::size_t start = 0;
    while (true) {
        std::size_t end = pending.find('\n', start);
        if (end == std::string::npos) {
            if (pending.size() - start >= kMaxLine || (flush_rest && start < pending.size())) {
                end = pending.size();
            } else {
                break;
            }
        }
        LOG_DEBUG("lldb-server {}: {}", stream,
                  std::string_view(pending).substr(start, end - start));
        // Skips the line break, or stops at the end when a piece was cut without one. With
        // "ab\ncd" pending and no flush, "ab" is logged, start becomes 3 and "cd" stays for the
        // next call.
        start = end < pending.size() ? end + 1 : end;
    }
    pending.erase(0, start);
}

}  // namespace

OutputDrain::OutputDrain(UniqueFd out, UniqueFd err, std::string already_out,
                         std::string already_err)
    : out_(std::move(out)),
      err_(std::move(err)),
      pending_{std::move(already_out), std::move(already_err)} {
    // Started last, since loop uses the descriptors and pending_ at once.
    thread_.emplace(
        "lldb-server output drain", [this](int stop_fd) { loop(stop_fd); },
        [](const Error& error) { LOG_ERROR("The thread ended early: {}", error.text); });
}

OutputDrain::~OutputDrain() {
    thread_.reset();
}

void OutputDrain::loop(int stop_fd) {
    auto& pending = pending_;
    std::array<const char*, 2> names{"stdout", "stderr"};
    for (std::size_t i = 0; i < 2; ++i) {
        log_lines(pending[i], names[i], false);
    }
    OutputPipes pipes(out_ ? out_.get() : -1, err_ ? err_.get() : -1);
    while (pipes.any_open()) {
        if (pipes.wait(stop_fd) < 0) {
            continue;
        }
        // A stop request wins over output that became ready in the same wait.
        if (pipes.woken()) {
            break;
        }
        pipes.read_ready([&pending, &names](std::size_t i, std::string_view bytes) {
            pending[i].append(bytes);
            log_lines(pending[i], names[i], false);
        });
    }
    for (std::size_t i = 0; i < 2; ++i) {
        log_lines(pending[i], names[i], true);
    }
}
