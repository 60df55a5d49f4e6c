// The JSON writer: any text as a value and as a key, and any JSON document read back.
#include <string>

#include "backend/json_text.h"
#include "fuzz_support.h"

namespace {

using Json = nlohmann::ordered_json;

bool valid_utf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(fuzz::as_text(data, size));

    // Raw bytes, whatever they hold, as a text value and as a key.
    Json value = Json::object();
    value[bytes] = Json::array({bytes, nullptr, 1, -1});
    const std::string text = to_json_text(value);
    fuzz::expect_agent_json(text);
    if (valid_utf8(bytes)) {
        // Valid text comes back unchanged.
        const Json back = Json::parse(text);
        if (back.begin().key() != bytes || back.begin().value()[0] != bytes) {
            fuzz::fail("text changed on its way through the writer", text);
        }
    }

    // A document read by nlohmann (any depth) and written again: the writer's text is a fixed
    // point, so reading it back and writing it once more gives the same text.
    const Json parsed = Json::parse(bytes, nullptr, false);
    if (!parsed.is_discarded()) {
        const std::string written = to_json_text(parsed);
        fuzz::expect_agent_json(written);
        if (to_json_text(Json::parse(written)) != written) {
            fuzz::fail("writing is not stable", written);
        }
    }
    return 0;
}
