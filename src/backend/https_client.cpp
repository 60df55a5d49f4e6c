#include "backend/https_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/json_text.h"
#include "backend/openssl_ptr.h"
#include "core/log.h"

namespace {

// Idle handles kept for reuse, each with its live connection; more than this many overlapping
// posts make extra handles that are dropped afterwards.
constexpr std::size_t MAX_IDLE_HANDLES = 8;
// The part of an answer's body that a debug line shows.
constexpr std::size_t MAX_LOGGED_ANSWER = 1024;
// The part of a refusing answer's body that the failure's text shows.
constexpr std::size_t MAX_FAILURE_ANSWER = 200;

bool curl_ready() {
    // libcurl's global set-up is not thread-safe against other libcurl calls; the first
    // transport is made on the main thread before any other thread exists.
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result == CURLE_OK;
}

// A text for a log line: quoted, escaped, on one line, whatever bytes it holds.
std::string as_log_text(std::string_view text) {
    return to_json_text(nlohmann::ordered_json(std::string(text)));
}

bool is_host_name(std::string_view name) {
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    bool last_all_digits = false;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        last_all_digits = true;
        for (const char c : label) {
            const bool digit = c >= '0' && c <= '9';
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!digit && !letter && c != '-') {
                return false;
            }
            last_all_digits = last_all_digits && digit;
        }
        start = dot + 1;
    }
    // A numeric last label would be read as an IPv4 number ("127.1"); a real literal was
    // accepted before this check.
    return !last_all_digits;
}

// The address as it stands in a URL, or nothing when it is none of a host name, an IPv4
// literal or an IPv6 literal.
std::optional<std::string> url_host(const std::string& address) {
    if (address.empty() || address.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return "[" + address + "]";
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return address;
    }
    if (is_host_name(address)) {
        return address;
    }
    return std::nullopt;
}

bool is_url_path(std::string_view url) {
    if (url.empty() || url.front() != '/') {
        return false;
    }
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '#') {
            return false;
        }
    }
    return true;
}

std::string join(const std::string& dir, const char* name) {
    if (dir.empty() || dir.back() == '/') {
        return dir + name;
    }
    return dir + "/" + name;
}

bool present(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// An encrypted key is refused instead of asking for a pass phrase on the terminal.
int no_pass_phrase(char*, int, int, void*) {
    return 0;
}

std::size_t count_certificates(const std::string& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    std::size_t count = 0;
    if (bio) {
        while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr)}) {
            ++count;
        }
    }
    ERR_clear_error();  // the end of the file leaves an error behind
    return count;
}

bool client_pair_matches(const std::string& cert_path, const std::string& key_path) {
    BioPtr cert_bio(BIO_new_file(cert_path.c_str(), "r"));
    BioPtr key_bio(BIO_new_file(key_path.c_str(), "r"));
    X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, no_pass_phrase, nullptr)
                          : nullptr);
    KeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr)
                       : nullptr);
    const bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    return ok;
}

struct Settings {
    std::string base_url;
    std::string ca_file;  // empty: the system's trust store
    std::string client_cert;
    std::string client_key;
};

// One easy handle with the connection it keeps alive; used by one post at a time.
struct Handle {
    CURL* easy = nullptr;
    std::uint64_t generation = 0;
    std::array<char, CURL_ERROR_SIZE> error{};

    Handle() = default;
    ~Handle() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

struct Answer {
    std::string head;  // the first bytes of the body, for the debug line
    curl_off_t body_bytes = 0;
    // A back end that closes its connection inside the status line or the headers can leave
    // libcurl content with what it got: only an answer whose header block ended, after a final
    // (not 1xx) status line, counts as an answer at all.
    bool in_final_status = false;
    bool headers_complete = false;
};

std::size_t keep_answer_head(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::size_t bytes = size * count;
    answer->body_bytes += static_cast<curl_off_t>(bytes);
    if (answer->head.size() < MAX_LOGGED_ANSWER) {
        answer->head.append(data, std::min(bytes, MAX_LOGGED_ANSWER - answer->head.size()));
    }
    return bytes;
}

std::size_t watch_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 200 OK": a status line starts the header block of a new answer.
        const std::size_t blank = line.find(' ');
        const bool informational =
            blank != std::string_view::npos && blank + 1 < line.size() && line[blank + 1] == '1';
        answer->in_final_status = !informational;
        answer->headers_complete = false;
    } else if (line == "\r\n" || line == "\n") {
        answer->headers_complete = answer->in_final_status;
    }
    return bytes;
}

// What is missing from an answer that libcurl took as complete; empty when nothing is.
std::string incomplete_answer(CURL* easy, const Answer& answer) {
    if (!answer.headers_complete) {
        return "the answer ended inside its status line or headers";
    }
    curl_off_t declared = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared >= 0 && answer.body_bytes < declared) {
        return "the answer's body ended after " + std::to_string(answer.body_bytes) + " of " +
               std::to_string(declared) + " bytes";
    }
    return {};
}

struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() {
        list = curl_slist_append(list, "Content-Type: application/json");
        // A large body must not wait for a "100 Continue" that some servers never send.
        list = curl_slist_append(list, "Expect:");
    }
    ~HeaderList() { curl_slist_free_all(list); }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
};

// A 4xx answer says the back end read the request and will answer the same body the same way;
// 408 and 429 say only that it was busy.
bool refusal(long status) {
    return status >= 400 && status <= 499 && status != 408 && status != 429;
}

// What a failed exchange came to, for the user: the kind of failure first (refused, timed out,
// TLS verification and why), then libcurl's own words.
std::string describe_failure(CURLcode code, const char* detail, long os_errno,
                             const Settings& settings) {
    const std::string words = detail[0] != '\0' ? detail : curl_easy_strerror(code);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "the address could not be resolved (" + words + ")";
        case CURLE_COULDNT_CONNECT:
            if (os_errno == ECONNREFUSED) {
                return "connection refused: nothing listens on that port, or a firewall refuses "
                       "(" +
                       words + ")";
            }
            return "could not connect" +
                   (os_errno != 0 ? ": " + std::string(std::strerror(static_cast<int>(os_errno)))
                                  : std::string()) +
                   " (" + words + ")";
        case CURLE_OPERATION_TIMEDOUT:
            return "timed out (" + words + ")";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "TLS verification failed: " + words + " (trusted: " +
                   (settings.ca_file.empty() ? std::string("the system's trust store")
                                             : settings.ca_file) +
                   ")";
        case CURLE_SSL_CONNECT_ERROR:
            return "the TLS handshake failed (" + words + ")";
        case CURLE_SSL_CACERT_BADFILE:
            return "the trust anchors could not be read (" + words + ")";
        default:
            return words;
    }
}

template <typename T>
bool set(CURL* easy, CURLoption option, T value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

}  // namespace

struct HttpsTransport::Impl {
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds request_timeout;
    bool curl_ok = curl_ready();
    HeaderList headers;

    mutable std::mutex mutex;  // guards everything below
    std::shared_ptr<const Settings> settings;
    std::uint64_t generation = 0;
    std::vector<std::unique_ptr<Handle>> idle;
    std::string last_failure;  // empty after a success
    std::uint64_t connections = 0;

    // A refused set_info: logged, and kept as the failure last seen.
    bool refuse(const std::string& text) {
        LOG_ERROR("HTTPS: {}", text);
        std::lock_guard<std::mutex> lock(mutex);
        last_failure = text;
        return false;
    }

    // A handle for settings of the given generation: an idle one (its connection still open)
    // or a new one.
    std::unique_ptr<Handle> take(const Settings& current, std::uint64_t current_generation) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!idle.empty()) {
                auto handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        auto handle = std::make_unique<Handle>();
        handle->easy = curl_easy_init();
        handle->generation = current_generation;
        if (handle->easy == nullptr || !configure(*handle, current)) {
            return nullptr;
        }
        return handle;
    }

    void give_back(std::unique_ptr<Handle> handle) {
        std::unique_lock<std::mutex> lock(mutex);
        if (handle->generation == generation && idle.size() < MAX_IDLE_HANDLES) {
            idle.push_back(std::move(handle));
            return;
        }
        lock.unlock();  // the handle's clean-up closes its connection
    }

    bool configure(Handle& handle, const Settings& s) const {
        CURL* easy = handle.easy;
        bool ok =
            set(easy, CURLOPT_NOSIGNAL, 1L) &&
            set(easy, CURLOPT_ERRORBUFFER, handle.error.data()) &&
            set(easy, CURLOPT_PROTOCOLS_STR, "https") &&
            set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https") &&
            set(easy, CURLOPT_FOLLOWLOCATION, 0L) && set(easy, CURLOPT_SSL_VERIFYPEER, 1L) &&
            set(easy, CURLOPT_SSL_VERIFYHOST, 2L) &&
            set(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
            set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count())) &&
            set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout.count())) &&
            set(easy, CURLOPT_TCP_KEEPALIVE, 1L) && set(easy, CURLOPT_HTTPHEADER, headers.list) &&
            set(easy, CURLOPT_POST, 1L) && set(easy, CURLOPT_WRITEFUNCTION, keep_answer_head) &&
            set(easy, CURLOPT_HEADERFUNCTION, watch_header_line);
        if (!s.ca_file.empty()) {
            // The bundle alone: no directory of the system's anchors beside it.
            ok = ok && set(easy, CURLOPT_CAINFO, s.ca_file.c_str()) &&
                 set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        if (!s.client_cert.empty()) {
            ok = ok && set(easy, CURLOPT_SSLCERT, s.client_cert.c_str()) &&
                 set(easy, CURLOPT_SSLCERTTYPE, "PEM") &&
                 set(easy, CURLOPT_SSLKEY, s.client_key.c_str()) &&
                 set(easy, CURLOPT_SSLKEYTYPE, "PEM");
        }
        return ok;
    }

    // Failed posts are the caller's business (it ignores them, or reports its own error), so
    // they stay at debug level: before the log is set up they would otherwise reach standard
    // error. A back end that stays away does not flood the log: only changes are written.
    void note_outcome(const std::string& url, const std::string& failure) {
        std::unique_lock<std::mutex> lock(mutex);
        if (failure.empty()) {
            const bool recovered = !last_failure.empty();
            last_failure.clear();
            lock.unlock();
            if (recovered) {
                LOG_DEBUG("HTTPS posts to the morvane server succeed again.");
            }
            return;
        }
        const bool repeated = failure == last_failure;
        last_failure = failure;
        lock.unlock();
        if (!repeated) {
            LOG_DEBUG("HTTPS post to {} failed: {}", url, failure);
        }
    }
};

HttpsTransport::HttpsTransport(std::chrono::milliseconds connect_timeout,
                               std::chrono::milliseconds request_timeout)
    : impl_(std::make_unique<Impl>()) {
    impl_->connect_timeout = connect_timeout;
    impl_->request_timeout = request_timeout;
}

HttpsTransport::~HttpsTransport() = default;

bool HttpsTransport::set_info(const std::string& ip, int port, const std::string& work_dir) {
    if (!impl_->curl_ok) {
        return impl_->refuse("libcurl could not be initialised.");
    }
    const std::optional<std::string> host = url_host(ip);
    if (!host) {
        return impl_->refuse("the address " + as_log_text(ip) +
                             " is not a host name, an IPv4 or an IPv6 address.");
    }
    if (port < 1 || port > 65535) {
        return impl_->refuse("the port " + std::to_string(port) + " is not in 1..65535.");
    }
    auto settings = std::make_shared<Settings>();
    settings->base_url = "https://" + *host + ":" + std::to_string(port);
    if (!work_dir.empty()) {
        const std::string ca = join(work_dir, CA_FILE);
        const std::string cert = join(work_dir, CLIENT_CERT_FILE);
        const std::string key = join(work_dir, CLIENT_KEY_FILE);
        if (present(ca)) {
            if (count_certificates(ca) == 0) {
                return impl_->refuse(as_log_text(ca) + " holds no readable PEM certificate.");
            }
            settings->ca_file = ca;
        }
        const bool has_cert = present(cert);
        const bool has_key = present(key);
        if (has_cert != has_key) {
            return impl_->refuse(std::string(CLIENT_CERT_FILE) + " and " + CLIENT_KEY_FILE +
                                 " go together; only " +
                                 (has_cert ? CLIENT_CERT_FILE : CLIENT_KEY_FILE) + " is there.");
        }
        if (has_cert) {
            if (!client_pair_matches(cert, key)) {
                return impl_->refuse(as_log_text(cert) + " and " + as_log_text(key) +
                                     " are not a readable PEM certificate and its unencrypted "
                                     "key.");
            }
            settings->client_cert = cert;
            settings->client_key = key;
        }
    }
    LOG_INFO(
        "HTTPS: morvane server {}; trust anchors: {}; client certificate: {}.", settings->base_url,
        settings->ca_file.empty() ? std::string("the system's store")
                                  : as_log_text(settings->ca_file),
        settings->client_cert.empty() ? std::string("none") : as_log_text(settings->client_cert));

    std::vector<std::unique_ptr<Handle>> retired;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->settings = std::move(settings);
        ++impl_->generation;
        retired.swap(impl_->idle);
        impl_->last_failure.clear();
    }
    return true;  // the retired handles close their connections here, outside the lock
}

bool HttpsTransport::post(const std::string& url, const std::string& data) {
    return post_with_outcome(url, data) == PostOutcome::delivered;
}

PostOutcome HttpsTransport::post_with_outcome(const std::string& url, const std::string& data) {
    std::shared_ptr<const Settings> settings;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        settings = impl_->settings;
        generation = impl_->generation;
    }
    if (!settings) {
        LOG_ERROR("HTTPS: post to {} before the server was set.", as_log_text(url));
        return PostOutcome::failed;
    }
    if (!is_url_path(url)) {
        LOG_ERROR("HTTPS: {} is not a URL path.", as_log_text(url));
        return PostOutcome::failed;
    }
    std::unique_ptr<Handle> handle = impl_->take(*settings, generation);
    if (!handle) {
        impl_->note_outcome(url, "no libcurl handle");
        return PostOutcome::failed;
    }
    const std::string full_url = settings->base_url + url;
    Answer answer;
    handle->error[0] = '\0';
    CURL* easy = handle->easy;
    CURLcode code = CURLE_OK;
    if (!set(easy, CURLOPT_URL, full_url.c_str()) || !set(easy, CURLOPT_WRITEDATA, &answer) ||
        !set(easy, CURLOPT_HEADERDATA, &answer) ||
        !set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size())) ||
        !set(easy, CURLOPT_POSTFIELDS, data.c_str())) {
        code = CURLE_FAILED_INIT;
    } else {
        code = curl_easy_perform(easy);
    }
    long status = 0;
    long new_connections = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &new_connections);
    std::string failure;
    PostOutcome outcome = PostOutcome::failed;
    bool reusable = true;
    if (code != CURLE_OK) {
        long os_errno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
        failure = describe_failure(code, handle->error.data(), os_errno, *settings);
    } else if (failure = incomplete_answer(easy, answer); !failure.empty()) {
        reusable = false;  // whatever the connection holds now, it is no answer to a next post
    } else if (status < 200 || status > 299) {
        failure = "HTTP status " + std::to_string(status);
        if (!answer.head.empty()) {
            failure += ", answer: " + as_log_text(answer.head.substr(0, MAX_FAILURE_ANSWER));
        }
        outcome = refusal(status) ? PostOutcome::refused : PostOutcome::failed;
    }
    // The body pointer must not outlive this call.
    set(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    set(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    set(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->connections += static_cast<std::uint64_t>(new_connections);
    }
    if (code == CURLE_OK) {
        LOG_DEBUG("HTTPS post to {}: status {}, answer: {}", url, status, as_log_text(answer.head));
    }
    if (reusable) {
        impl_->give_back(std::move(handle));
    } else {
        handle.reset();  // closes its connection
    }
    impl_->note_outcome(url, failure);
    return failure.empty() ? PostOutcome::delivered : outcome;
}

std::string HttpsTransport::base_url() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->settings ? impl_->settings->base_url : std::string();
}

std::uint64_t HttpsTransport::connections_made() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connections;
}

std::string HttpsTransport::last_failure() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->last_failure;
}

namespace {

HttpsTransport& process_transport() {
    // Never destroyed: threads that never end may still post while the process exits.
    static HttpsTransport* const transport = new HttpsTransport();
    return *transport;
}

}  // namespace

bool SetInfo(const std::string& ip, int port, const std::string& workDir) {
    return process_transport().set_info(ip, port, workDir);
}

bool PostToMorvane(const std::string& url, const std::string& data) {
    return process_transport().post(url, data);
}

PostOutcome PostToMorvaneWithOutcome(const std::string& url, const std::string& data) {
    return process_transport().post_with_outcome(url, data);
}

std::string LastMorvaneFailure() {
    return process_transport().last_failure();
}
