// A connection to the local master's Unix-domain socket. Write-only.
#pragma once

#include <string>

#include "base/unique_fd.h"

class UDSClient {
  public:
    // Connects to path; throws std::system_error when the socket cannot be made or connected.
    explicit UDSClient(std::string path);
    ~UDSClient();
    UDSClient(const UDSClient&) = delete;
    UDSClient& operator=(const UDSClient&) = delete;

    // Sends every byte of msg; false on any error (a peer that has gone included: never SIGPIPE).
    bool write(const std::string& msg);

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    UniqueFd client_socket_;
};
