// The HTTPS component: posts JSON bodies to the morvane server.
//
// SetInfo fixes the server and the TLS material once; PostToMorvane may then be called from
// several threads at once, each call complete by itself. TLS is always verified.
// workDir may hold ca.crt (then the only trust anchors; otherwise the system's store) and
// client.crt with client.key (a client certificate for back ends that require one).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "backend/post_outcome.h"

bool SetInfo(const std::string& ip, int port, const std::string& workDir);
bool PostToMorvane(const std::string& url, const std::string& data);
// The same post, telling a refused body from a failure that may pass later.
PostOutcome PostToMorvaneWithOutcome(const std::string& url, const std::string& data);
// Why the last SetInfo or post failed, when nothing has succeeded since; empty otherwise.
std::string LastMorvaneFailure();

// What stands behind the two functions above, one process-wide instance of it. Separate
// instances (tests, benchmarks) each have their own settings and their own connections.
//
// post() sends an HTTPS POST of a JSON text to https://ADDRESS:PORT<url> and succeeds on a 2xx
// answer: https only, no redirects, peer and host name always verified. Connections are kept
// alive and reused between posts; overlapping posts each take a connection of their own.
class HttpsTransport {
  public:
    static constexpr std::chrono::milliseconds CONNECT_TIMEOUT{5000};
    static constexpr std::chrono::milliseconds REQUEST_TIMEOUT{10000};
    static constexpr const char* CA_FILE = "ca.crt";
    static constexpr const char* CLIENT_CERT_FILE = "client.crt";
    static constexpr const char* CLIENT_KEY_FILE = "client.key";

    explicit HttpsTransport(std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT,
                            std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT);
    ~HttpsTransport();
    HttpsTransport(const HttpsTransport&) = delete;
    HttpsTransport& operator=(const HttpsTransport&) = delete;

    // False, keeping the previous settings, for an address that is not a host name, an IPv4
    // literal or an IPv6 literal, a port outside 1..65535, only one of client.crt and
    // client.key, or a file there that holds no usable certificate or key.
    bool set_info(const std::string& ip, int port, const std::string& work_dir);
    // False before a successful set_info, for a url that is not a path, and for every failed
    // or non-2xx exchange.
    bool post(const std::string& url, const std::string& data);
    // delivered on a 2xx answer, refused on a 4xx answer other than 408 and 429, failed
    // otherwise (also before set_info and for a url that is not a path).
    PostOutcome post_with_outcome(const std::string& url, const std::string& data);

    // "https://ADDRESS:PORT" as posts use it; empty before a successful set_info.
    std::string base_url() const;
    // New connections (each one TLS handshake) that posts have opened so far.
    std::uint64_t connections_made() const;
    // Why the last set_info or post failed, for the user ("connection refused: ...", "timed out
    // (...)", "TLS verification failed: ...", "HTTP status 404, answer: ..."), when no post has
    // succeeded since; empty otherwise.
    std::string last_failure() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
