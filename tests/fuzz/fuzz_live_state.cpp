// The development back end's side of the posts: what a node's local master (or anything that
// reaches the port) posts, taken into the live state, and the /api/state answer built from it,
// the hang analysis included. Bodies of any shape must neither throw nor
// crash, and every answer must be JSON that the page can read.
//
// Input: posts separated by zero bytes. The first byte of a post picks its path ('r' the rank
// info, 'g' the group info, 'd' the deadlock info, anything else a path the state ignores), the
// second its peer (one of a few addresses); the rest is the body, taken only when it is JSON, as
// the back end answers any other with 400.
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "live_state.h"

namespace {

const std::string& path_of(char pick) {
    static const std::string other = "/elsewhere";
    switch (pick) {
        case 'r':
            return live_state::RANK_INFO_PATH;
        case 'g':
            return live_state::GROUP_INFO_PATH;
        case 'd':
            return live_state::DEADLOCK_INFO_PATH;
        default:
            return other;
    }
}

const std::string& peer_of(char pick) {
    static const std::array<std::string, 4> peers{"127.0.0.1", "192.0.2.11", "::ffff:192.0.2.12",
                                                  ""};
    return peers[static_cast<unsigned char>(pick) % peers.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    live_state::State state;
    double now = 1.8e9;
    for (const auto post : fuzz::split_at_zero(fuzz::as_text(data, size))) {
        if (post.size() < 2) {
            continue;
        }
        const auto body = live_state::Json::parse(post.substr(2), nullptr, false);
        if (body.is_discarded()) {
            continue;
        }
        state.ingest(path_of(post[0]), body, now, peer_of(post[1]));
        now += 1.5;
    }
    // The answer after the last post (the fuzzer tries the shorter inputs too): one the
    // browser can read (dump() throws on text that is not UTF-8).
    const std::string answer = state.to_json("192.0.2.1").dump();
    if (!nlohmann::json::accept(answer)) {
        fuzz::fail("the state is not JSON", answer);
    }
    return 0;
}
