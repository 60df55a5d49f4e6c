// The socket server's handling of received bytes, with the stream cut into chunks anywhere, as
// the transport may deliver it: each chunk is taken as a connection takes it, until one ends the
// connection, and checked and sorted in two steps beside, which must give the same.
//
// Input: one byte N (taken modulo 16), N cut positions of two bytes each (little-endian, taken
// modulo the stream's length), then the stream. "\0" followed by the stream is one whole chunk.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "agent.h"
#include "base/utf8.h"
#include "collection/message_sort.h"
#include "collection/peer_json.h"
#include "collection/report.h"
#include "collection/trace_pool.h"
#include "fuzz_support.h"

namespace {

void expect_utf8(const std::string& piece, const char* where) {
    if (!check_utf8(piece)) {
        fuzz::fail(where, piece);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t cuts_wanted = data[0] % 16;
    const std::size_t header = std::min(size, 1 + 2 * cuts_wanted);
    const std::string_view stream = fuzz::as_text(data + header, size - header);
    std::vector<std::size_t> cuts = {0, stream.size()};
    for (std::size_t i = 1; i + 1 < header; i += 2) {
        const std::size_t at = static_cast<std::size_t>(data[i]) | (std::size_t{data[i + 1]} << 8);
        cuts.push_back(stream.empty() ? 0 : at % stream.size());
    }
    std::sort(cuts.begin(), cuts.end());

    TracePool pool(Agent::BUFFER_CAPACITY);
    NewestFirstBuffer status;
    NewestFirstBuffer deadlock;
    const MessageBuffers buffers{pool, status, deadlock};
    TracePool two_step_pool(Agent::BUFFER_CAPACITY);
    NewestFirstBuffer two_step_status;
    NewestFirstBuffer two_step_deadlock;
    const MessageBuffers two_step{two_step_pool, two_step_status, two_step_deadlock};
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const std::string_view chunk = stream.substr(cuts[i], cuts[i + 1] - cuts[i]);
        // What a connection does with each chunk it receives, and the same in two steps: the
        // check, then the sort.
        const auto taken = take_chunk(chunk, buffers, i % 3);
        const auto checked = check_chunk(chunk);
        if (taken.ok() != checked.ok() ||
            (!checked && taken.error().text != checked.error().text)) {
            fuzz::fail("a chunk taken otherwise than checked", chunk);
        }
        if (!checked) {
            // The position named is that of a byte of the chunk.
            const std::string& text = checked.error().text;
            const std::size_t at = text.find(" in position ");
            if (at == std::string::npos ||
                std::stoul(text.substr(at + std::strlen(" in position "))) >= chunk.size()) {
                fuzz::fail("an error position outside the chunk", text);
            }
            break;
        }
        const std::string_view text = *checked;
        if (text.empty() != (*taken == MessageKind::blank)) {
            fuzz::fail("a blank chunk taken otherwise than checked", chunk);
        }
        if (text.empty()) {
            break;
        }
        const MessageKind kind = *taken;
        if (kind != sort_message(text, two_step, i % 3)) {
            fuzz::fail("a chunk taken as another kind than it is sorted", text);
        }
        // The check on arrival and the status loop's reading agree on what is a status.
        if (kind == MessageKind::status || kind == MessageKind::not_status) {
            const auto read = peer_json::parse(text, report::STATUS_LIMITS);
            if ((kind == MessageKind::status) != (read && read->is_object())) {
                fuzz::fail("a status message checked otherwise than it is read", text);
            }
        }
    }

    // Whatever was sorted is well-formed text of its kind.
    while (pool.size() > 0) {
        const std::string trace = pool.pop();
        if (trace.rfind("operation", 0) != 0) {
            fuzz::fail("a trace that does not begin with its word", trace);
        }
        expect_utf8(trace, "a trace that is not UTF-8");
    }
    while (deadlock.count() > 0) {
        const std::string record = deadlock.remove_newest();
        if (record.empty() || record.find("deadlock") != std::string::npos) {
            fuzz::fail("a deadlock record that is empty or holds its word", record);
        }
        expect_utf8(record, "a deadlock record that is not UTF-8");
    }
    while (status.count() > 0) {
        const std::string message = status.remove_newest();
        if (message.empty()) {
            fuzz::fail("an empty status message", message);
        }
        expect_utf8(message, "a status message that is not UTF-8");
        if (!peer_json::is_object(message, report::STATUS_LIMITS)) {
            fuzz::fail("a kept status message that is no JSON object", message);
        }
    }
    return 0;
}
