// The process's one logger, "agent".
//
// Until config_logging() runs, warnings and errors go to standard error as their bare text and
// lower levels are dropped. config_logging() switches the destinations once, under the sink's own
// lock, so a record made meanwhile on another thread (the signal handling) is never torn.
// After it: standard output (debug mode only), then the log file, each record flushed at once.
// A record that cannot be written is lost; logging never throws and never stops a thread.
// There every record is exactly one line: control characters in its text are escaped and text
// beyond MAX_RECORD_BYTES is cut, since the text may carry what peers sent (a newline in it must
// not write a forged record). Peer text shown in a record goes through peer_text() besides.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "base/result.h"

namespace agent_log {

// The most of a record's text that goes into a log line; debug records of whole bodies are cut.
inline constexpr std::size_t MAX_RECORD_BYTES = std::size_t{64} << 10;
// The most of a peer's text that a record shows.
inline constexpr std::size_t MAX_PEER_TEXT_BYTES = 200;

// text on one line: a line feed, carriage return and tab written as \n, \r and \t, every other
// byte below 0x20 and 0x7F as \xHH. At most max_bytes of text are kept (never half a UTF-8
// character); what is cut is named by its length: "... [N more bytes]".
std::string one_line(std::string_view text, std::size_t max_bytes);
// A peer's text for a record: one_line(text, MAX_PEER_TEXT_BYTES).
std::string peer_text(std::string_view text);

// The shared logger; every unit logs through the LOG_* macros below.
const std::shared_ptr<spdlog::logger>& LOGGER();

// Opens file_path for appending (created when absent) and installs the handlers. When the file
// cannot be opened nothing changes and the error reads "Cannot open the log file PATH: REASON".
Result<void> config_logging(const std::string& file_path, bool debug = false);

// Back to the state before config_logging (for tests).
void reset_logging();

// The name that records made on the calling thread carry. Threads that never set one are
// "MainThread" (the main thread and the signal handling).
void set_thread_name(std::string name);
const std::string& thread_name();

// "Thread-N (operation)", N counting from 1 over all calls in this process, in call order.
std::string next_thread_name(std::string_view operation);

}  // namespace agent_log

// The unit shown in a record is the source file's name without directory and extension; a
// file that belongs to a unit of another name defines LOG_UNIT before including this header.
#ifndef LOG_UNIT
#define LOG_UNIT __FILE__
#endif

#define AGENT_LOG_AT(level, ...)                                                                 \
    ::agent_log::LOGGER()->log(::spdlog::source_loc{LOG_UNIT, __LINE__, SPDLOG_FUNCTION}, level, \
                               __VA_ARGS__)
#define LOG_DEBUG(...) AGENT_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) AGENT_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define LOG_WARNING(...) AGENT_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) AGENT_LOG_AT(::spdlog::level::err, __VA_ARGS__)
