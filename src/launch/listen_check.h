// Whether a process listens on a TCP port, seen from the kernel without connecting: lldb-server
// serves one debugger connection only, and a probing connection would take it.
#pragma once

#include <string_view>
#include <vector>

// The inodes of the sockets that listen on the given local port in a table in the form of
// /proc/net/tcp or /proc/net/tcp6 (any local address).
std::vector<unsigned long> listening_socket_inodes(std::string_view table, int port);

// True when one of the process's descriptors is a socket that listens on the port, over IPv4 or
// IPv6, in the process's network namespace. The listeners come from the kernel's socket
// diagnostics when the process shares this one's network namespace (cheap enough to ask several
// times a second), else from the tables above under /proc/<pid>/net.
bool process_listens_on(int pid, int port);
