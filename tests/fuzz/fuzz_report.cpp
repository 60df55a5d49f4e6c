// The report loops' side of the collection: group traces, deadlock records and status messages
// as peers send them, parsed and built into the three batches. Every posted body must be JSON.
//
// Input: messages separated by zero bytes; the first byte of each says where it goes, as the
// server would file it: 'g' a group message, 'd' a deadlock message, anything else a status
// message (the whole message, that byte included).
#include <string>
#include <utility>
#include <vector>

#include "agent.h"
#include "backend/morvane_client.h"
#include "collection/message_sort.h"
#include "collection/report.h"
#include "collection/trace_pool.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TracePool pool(Agent::BUFFER_CAPACITY);
    NewestFirstBuffer status;
    NewestFirstBuffer deadlock;
    for (const auto message : fuzz::split_at_zero(fuzz::as_text(data, size))) {
        if (message.empty()) {
            continue;
        }
        if (message.front() == 'g') {
            handle_group_msg(message.substr(1), pool);
            // The trace parser on the message as one trace, too.
            (void)report::parse_trace(message.substr(1));
        } else if (message.front() == 'd') {
            handle_deadlock_msg(message.substr(1), deadlock);
        } else {
            status.append(std::string(message));
        }
    }

    std::size_t posts = 0;
    MorvaneClient client(
        "127.0.0.1", "443", "", "job",
        [&posts](const std::string& url, const std::string& text) {
            ++posts;
            fuzz::expect_agent_json(text);
            const auto body = nlohmann::json::parse(text);
            const bool deadlock_url = url == MorvaneClient::DEADLOCK_INFO_URL;
            if (deadlock_url != body.is_array()) {
                fuzz::fail("a deadlock body is a bare array, the others objects", text);
            }
            return true;
        },
        [](std::chrono::milliseconds) {});
    // Cycles until everything is taken; each takes a batch at most.
    PendingRankInfo pending;
    for (std::size_t round = 0; round <= size; ++round) {
        const bool left =
            pool.size() > 0 || status.count() > 0 || deadlock.count() > 0 || pending.size() > 0;
        if (!left) {
            break;
        }
        report::report_group_info(pool, client);
        report::report_deadlock_info(deadlock, client);
        report::report_status_once(status, pending, client);
    }
    if (pool.size() > 0 || status.count() > 0 || deadlock.count() > 0 || pending.size() > 0) {
        fuzz::fail("the cycles left messages behind", "");
    }
    (void)posts;
    return 0;
}
