/*
 * Keeps one process-wide logger whose sinks are exchanged underneath it. A record passes the
 * logger's level, then the dispatch sink, which offers it to the current sinks, each with its own
 * level. At first that is a bare stderr sink for warnings and worse; config_logging() puts the log
 * file in its place, with standard output beside it in debug mode. Those two share a line format
 * whose custom flags add level, thread, unit and escaped text. The thread's name is read while
 * formatting, so a thread must call set_thread_name() itself before it logs.
 */
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/unique_fd.h"

namespace agent_log {
namespace {

// One copy per thread: a new thread also logs as "MainThread" until it sets its own name.
thread_local std::string t_thread_name = "MainThread";
std::atomic<int> g_thread_counter{0};

void append(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
}

// Folds spdlog's levels into four names: trace prints as DEBUG, and anything above a warning,
// critical included, as ERROR.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug:
                append(dest, "DEBUG");
                break;
            case spdlog::level::info:
                append(dest, "INFO");
                break;
            case spdlog::level::warn:
                append(dest, "WARNING");
                break;
            default:
                append(dest, "ERROR");
                break;
        }
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

class ThreadNameFlag final : public spdlog::custom_flag_formatter {
  public:
    // Formatting runs on the thread that made the record (the sinks are synchronous).
    void format(const spdlog::details::log_msg&, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        append(dest, t_thread_name);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<ThreadNameFlag>();
    }
};

class UnitFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        // "src/core/log.cpp" becomes "log". The cut is at the first dot after the last slash, so
        // "a.b.cpp" gives "a"; a record without a source location gives empty text.
        std::string_view unit = msg.source.filename ? msg.source.filename : "";
        if (auto slash = unit.rfind('/'); slash != std::string_view::npos) {
            unit.remove_prefix(slash + 1);
        }
        if (auto dot = unit.find('.'); dot != std::string_view::npos) {
            unit = unit.substr(0, dot);
        }
        append(dest, unit);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<UnitFlag>();
    }
};

// Stands in for spdlog's plain text flag so that a line break inside a message cannot start what
// looks like a new record, and so that one record's text stays bounded.
class OneLineTextFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        append(dest, one_line(std::string_view(msg.payload.data(), msg.payload.size()),
                              MAX_RECORD_BYTES));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<OneLineTextFlag>();
    }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flags must be added before set_pattern(), which looks up the letters while it compiles
    // the pattern.
    formatter->add_flag<LevelNameFlag>('G');
    formatter->add_flag<ThreadNameFlag>('N');
    formatter->add_flag<UnitFlag>('U');
    formatter->add_flag<OneLineTextFlag>('Q');
    // %e is the milliseconds of the record's time, cut and zero-padded.
    formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e] [%G] [processID:%P] [%N] [%U:%!:%#] %Q");
    return formatter;
}

// The log file. spdlog's own file sink opens without close-on-exec (lldb-server and the workload
// would inherit the descriptor) and creates missing parent directories (hiding a work directory
// that is gone). Each record is one write() in append mode: on disk at once, never torn.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit AppendFileSink(UniqueFd fd) : fd_(std::move(fd)) {}

  protected:
    // Runs under the base sink's mutex, so when a short write makes the loop go round again, no
    // other thread's record gets in between through this sink.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            ssize_t written = ::write(fd_.get(), data, left);
            // An interrupted call has written nothing, so the same bytes are tried again.
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return;  // the record is lost
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
    // Nothing is held back in the process, so there is nothing to flush.
    void flush_() override {}

  private:
    UniqueFd fd_;
};

// Prints the message text alone, without time or level, for warnings and worse. Used before
// logging is configured and again after reset_logging().
std::shared_ptr<spdlog::sinks::sink> bare_stderr_sink() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
    sink->set_level(spdlog::level::warn);
    return sink;
}

// The logger is bound to dispatch once and never replaced, so references from LOGGER() stay good
// across reconfiguration. dispatch is declared first because the constructor body builds the
// logger on it.
struct State {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dispatch =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::logger> logger;

    State() {
        dispatch->set_sinks({bare_stderr_sink()});
        logger = std::make_shared<spdlog::logger>("agent", dispatch);
        logger->set_level(spdlog::level::warn);
        logger->flush_on(spdlog::level::trace);
        // A record that cannot be written is lost, quietly.
        logger->set_error_handler([](const std::string&) {});
    }
};

State& state() {
    // Built on first use, under the language's guarantee for local statics, so logging works even
    // from another unit's static initializer.
    static State s;
    return s;
}

}  // namespace

// max_bytes limits the input bytes kept, not the result: an escape can turn one byte into four,
// and the note about the rest comes on top. For the three bytes of "aé" and a limit of 2, the cut
// falls inside "é" and moves back to 1, giving "a... [2 more bytes]".
std::string one_line(std::string_view text, std::size_t max_bytes) {
    std::size_t kept = std::min(text.size(), max_bytes);
    // A cut inside a UTF-8 character moves back to its first byte.
    while (kept < text.size() && kept > 0 &&
           (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) {
        --kept;
    }
    std::string line;
    line.reserve(kept + 32);
    for (const char c : text.substr(0, kept)) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20, and UTF-8 text would
        // be escaped; unsigned, they pass through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            constexpr char HEX[] = "0123456789abcdef";
            line += "\\x";
            // High half first: byte 0x1B gives "\x1b".
            line += HEX[byte >> 4];
            line += HEX[byte & 0xF];
        } else {
            line += c;
        }
    }
    if (kept < text.size()) {
        line += "... [" + std::to_string(text.size() - kept) + " more bytes]";
    }
    return line;
}

std::string peer_text(std::string_view text) {
    return one_line(text, MAX_PEER_TEXT_BYTES);
}

const std::shared_ptr<spdlog::logger>& LOGGER() {
    return state().logger;
}

// The file is opened before any shared state is touched, so on failure the earlier sinks and level
// stay in force. On success the new sinks replace the old ones, the bare stderr sink included:
// warnings no longer reach standard error.
Result<void> config_logging(const std::string& file_path, bool debug) {
    UniqueFd fd(::open(file_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) {
        // Saved at once, since building the message may itself change errno.
        const int error = errno;
        return Error{error, "Cannot open the log file " + file_path + ": " + std::strerror(error)};
    }
    std::shared_ptr<spdlog::sinks::sink> file = std::make_shared<AppendFileSink>(std::move(fd));
    file->set_formatter(line_formatter());
    file->set_level(debug ? spdlog::level::debug : spdlog::level::info);

    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    if (debug) {
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        out->set_formatter(line_formatter());
        out->set_level(spdlog::level::debug);
        sinks.push_back(std::move(out));
    }
    sinks.push_back(std::move(file));

    State& s = state();
    s.dispatch->set_sinks(std::move(sinks));
    // The logger lets debug records through in either mode; the sinks' own levels decide, so
    // without debug the file drops them.
    s.logger->set_level(spdlog::level::debug);
    return {};
}

void reset_logging() {
    State& s = state();
    s.logger->set_level(spdlog::level::warn);
    s.dispatch->set_sinks({bare_stderr_sink()});
}

// Renames the calling thread alone, from its next record on.
void set_thread_name(std::string name) {
    t_thread_name = std::move(name);
}

// Refers to the calling thread's own copy; it changes with set_thread_name() and is gone once that
// thread ends.
const std::string& thread_name() {
    return t_thread_name;
}

// Builds a name but sets nothing; the thread it is meant for has to pass it to set_thread_name().
// fetch_add() gives the count before the addition, so the first name begins "Thread-1", and
// concurrent callers get different numbers.
std::string next_thread_name(std::string_view operation) {
    int n = g_thread_counter.fetch_add(1) + 1;
    return "Thread-" + std::to_string(n) + " (" + std::string(operation) + ")";
}

}  // namespace agent_log
