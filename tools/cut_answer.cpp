/*
 * Runs a blocking TLS server that reads one request per connection, hands its path and body to a
 * callback and sends back only a prefix of a fixed answer. serve drives each turn: accept,
 * handshake, read_request, callback, shortened write, shutdown. read_request relies on
 * content_length to know where the body ends. Connections are handled strictly one after another,
 * so a slow client holds up the next.
 */
#include "cut_answer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "backend/openssl_ptr.h"

namespace cut_answer {

namespace {

// Owns one descriptor and closes it at the end of the scope. Copying is deleted because two owners
// would close the same number twice, and by then it could belong to another connection.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

struct Request {
    std::string path;
    std::string body;
};

// The search starts after the first line break, so the request line is never taken for a header.
// Names are compared in lower case and the first match wins: "Content-Length: 12" gives 12, as
// strtoull skips the blank.
std::optional<std::size_t> content_length(const std::string& head) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        // The head ends with a line break, so the last round sees an empty line, finds no colon in
        // it and the loop then stops.
        const std::size_t end = head.find("\r\n", pos);
        const std::string line = head.substr(pos, end == std::string::npos ? end : end - pos);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "content-length") {
            return static_cast<std::size_t>(std::strtoull(line.c_str() + colon + 1, nullptr, 10));
        }
    }
    return std::nullopt;
}

// One request: its head up to the blank line, then as many body bytes as it declares.
std::optional<Request> read_request(SSL* ssl, std::string& pending) {
    char buffer[16384];
    std::size_t head_end = std::string::npos;
    // The whole buffer is searched again after each read, so a blank line split between two reads
    // is still found.
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n <= 0) {
            return std::nullopt;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
    // Keeping two of the four bytes leaves the last header line with its line break.
    const std::string head = pending.substr(0, head_end + 2);
    const std::size_t length = content_length(head).value_or(0);
    // With the head ending at 100 and a declared length of 2, reading goes on until 106 bytes are
    // there: head, four separator bytes, body.
    while (pending.size() < head_end + 4 + length) {
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n <= 0) {
            return std::nullopt;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    const std::size_t first_blank = head.find(' ');
    const std::size_t second_blank = head.find(' ', first_blank + 1);
    if (first_blank != std::string::npos && second_blank != std::string::npos) {
        request.path = head.substr(first_blank + 1, second_blank - first_blank - 1);
    }
    request.body = pending.substr(head_end + 4, length);
    pending.erase(0, head_end + 4 + length);
    return request;
}

}  // namespace

std::string full_answer() {
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}";
}

void serve(int listen_fd, SSL_CTX& ctx, std::size_t keep_bytes,
           const std::function<void(const std::string& path, const std::string& body)>& record) {
    // substr clamps the count: the full answer has 72 bytes, so 71 drops only the closing brace,
    // 72 or more sends it all, and 0 leaves an empty text, for which nothing is written.
    const std::string answer = full_answer().substr(0, keep_bytes);
    for (;;) {
        const int accepted = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            // An interrupted call or a client that left before being accepted concerns one attempt
            // only, so the loop goes on.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // shut down
        }
        Fd connection(accepted);
        // Declared after the descriptor's owner and therefore destroyed before it, so the session
        // is released while its socket is still open.
        SslPtr ssl(SSL_new(&ctx));
        if (!ssl || SSL_set_fd(ssl.get(), connection.get()) != 1 || SSL_accept(ssl.get()) != 1) {
            continue;
        }
        std::string pending;
        if (auto request = read_request(ssl.get(), pending)) {
            record(request->path, request->body);
            if (!answer.empty()) {
                SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
            }
        }
        SSL_shutdown(ssl.get());
    }
}

}  // namespace cut_answer
