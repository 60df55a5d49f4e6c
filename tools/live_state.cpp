#include "live_state.h"

namespace live_state {

void State::ingest(const std::string& path, const nlohmann::ordered_json& body, double now) {
    std::lock_guard<std::mutex> lock(mutex_);
    posts_.push_back({{"time", now}, {"path", path}, {"body", body}});
}

nlohmann::ordered_json State::to_json(const std::string& attach_host) const {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::ordered_json out;
    out["attach_host"] = attach_host;
    out["posts"] = posts_.size();
    return out;
}

std::string host_of(const std::string& host_header, const std::string& fallback) {
    if (host_header.empty()) {
        return fallback;
    }
    if (host_header.front() == '[') {
        const auto end = host_header.find(']');
        return end == std::string::npos ? fallback : host_header.substr(1, end - 1);
    }
    return host_header.substr(0, host_header.find(':'));
}

const std::string& page() {
    static const std::string text = "<!doctype html><title>morvane dev</title>";
    return text;
}

}  // namespace live_state
