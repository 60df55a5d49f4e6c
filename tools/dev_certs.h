// Throw-away certificate authority for the development back end, so that nobody needs
// openssl commands to try the agent against it.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace dev_certs {

// File names inside the certificate directory.
inline constexpr const char* CA_CERT = "ca.crt";
inline constexpr const char* CA_KEY = "ca.key";
inline constexpr const char* SERVER_CERT = "server.crt";
inline constexpr const char* SERVER_KEY = "server.key";
inline constexpr const char* CLIENT_CERT = "client.crt";
inline constexpr const char* CLIENT_KEY = "client.key";

// Makes `dir` (if needed) and fills it with a CA, a server certificate for 127.0.0.1, ::1,
// localhost and every name in `server_names` (IP addresses or DNS names), and a client
// certificate, all signed by that CA. A directory that already holds all six files is reused,
// so several servers and tests can share one CA; when its server certificate lacks one of the
// names, a new server certificate is issued by the same CA, so that agents which already
// trust that CA go on trusting the server. Keys are written with mode 0600. The error says what
// failed (also for a name that is neither an address nor a host name).
Result<void> ensure(const std::string& dir, const std::vector<std::string>& server_names);

// Every address of this machine's interfaces (those of its network namespace), as text: what
// a server listening on a wildcard address can be reached on.
std::vector<std::string> local_addresses();

}  // namespace dev_certs
