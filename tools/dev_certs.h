// Throw-away certificate authority for the development back end, so that nobody needs
// openssl commands to try the agent against it.
#pragma once

#include <string>

namespace dev_certs {

// File names inside the certificate directory.
inline constexpr const char* CA_CERT = "ca.crt";
inline constexpr const char* CA_KEY = "ca.key";
inline constexpr const char* SERVER_CERT = "server.crt";
inline constexpr const char* SERVER_KEY = "server.key";
inline constexpr const char* CLIENT_CERT = "client.crt";
inline constexpr const char* CLIENT_KEY = "client.key";

// Makes `dir` (if needed) and fills it with a CA, a server certificate for 127.0.0.1, ::1 and
// localhost, and a client certificate, all signed by that CA. A directory that already holds
// all six files is reused as it is, so several servers and tests can share one CA. Keys are
// written with mode 0600. Gives false with a reason in `error` on failure.
bool ensure(const std::string& dir, std::string& error);

}  // namespace dev_certs
