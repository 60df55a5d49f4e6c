// A back end that takes each post whole and then breaks off its answer: only the first bytes of
// a complete "200 OK" answer go out before the TLS session is closed, cleanly, with a
// close_notify. It shows whether a client mistakes a cut answer for a complete one.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <string>

namespace cut_answer {

// The complete answer whose first bytes are sent.
std::string full_answer();

// Accepts TLS connections on listen_fd (already listening) one after another until the socket
// is shut down; every request on them is read whole (headers and the declared body), handed to
// record, and answered with the first keep_bytes of full_answer().
void serve(int listen_fd, SSL_CTX& ctx, std::size_t keep_bytes,
           const std::function<void(const std::string& path, const std::string& body)>& record);

}  // namespace cut_answer
