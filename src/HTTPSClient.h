// The HTTPS component: posts JSON bodies to the morvane server.
//
// SetInfo fixes the server and the TLS material once; PostToMorvane may then be called from
// several threads at once, each call complete by itself. TLS is always verified.
// workDir may hold ca.crt (then the only trust anchors; otherwise the system's store) and
// client.crt with client.key (a client certificate for back ends that require one).
#pragma once

#include <string>

bool SetInfo(const std::string& ip, int port, const std::string& workDir);
bool PostToMorvane(const std::string& url, const std::string& data);
