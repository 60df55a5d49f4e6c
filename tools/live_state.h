// What the development back end has received, kept in memory for the live page.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace live_state {

class State {
  public:
    // Takes one accepted post: `path` is its URL path, `body` its parsed JSON.
    void ingest(const std::string& path, const nlohmann::ordered_json& body, double now);
    // The data of the /api/state answer; `attach_host` goes into the attach commands.
    nlohmann::ordered_json to_json(const std::string& attach_host) const;

  private:
    mutable std::mutex mutex_;
    nlohmann::ordered_json posts_ = nlohmann::ordered_json::array();
};

// The host name a browser used (from its Host header), without the port; `fallback` when
// the header is empty.
std::string host_of(const std::string& host_header, const std::string& fallback);

// The live page: HTML with its CSS and JavaScript inline.
const std::string& page();

}  // namespace live_state
