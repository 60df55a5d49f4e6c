#include "launch/listen_check.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/unique_dir.h"
#include "base/unique_fd.h"

namespace {

// The state column's value for a listening socket.
constexpr std::string_view LISTEN_STATE = "0A";

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        fields.push_back(line.substr(start, end - start));
        pos = end;
    }
    return fields;
}

template <typename T>
bool parse(std::string_view text, T& value, int base) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The inodes of the sockets among the process's descriptors.
std::vector<unsigned long> socket_inodes(int pid) {
    std::vector<unsigned long> inodes;
    const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
    const UniqueDir dir = open_dir(dir_path);
    if (!dir) {
        return inodes;
    }
    constexpr std::string_view prefix = "socket:[";
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[64];
        const std::string link = dir_path + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof(target))) {
            continue;  // gone meanwhile, or no socket
        }
        const std::string_view text(target, static_cast<std::size_t>(n));
        unsigned long inode = 0;
        if (text.starts_with(prefix) && text.back() == ']' &&
            parse(text.substr(prefix.size(), text.size() - prefix.size() - 1), inode, 10)) {
            inodes.push_back(inode);
        }
    }
    return inodes;
}

// Whether the process lives in this process's network namespace (false when it is gone).
bool shares_network_namespace(int pid) {
    struct stat own {};
    struct stat other {};
    return ::stat("/proc/self/ns/net", &own) == 0 &&
           ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &other) == 0 &&
           own.st_dev == other.st_dev && own.st_ino == other.st_ino;
}

// The listening TCP sockets on the port in this network namespace, from the kernel's socket
// diagnostics (what ss uses), asked for listeners only: reading /proc/net/tcp instead walks the
// whole connection hash table, about a millisecond of CPU per read on a large machine however
// few sockets it holds, and a starting lldb-server is looked at several times a second by every
// rank of a busy node. Nothing absent: the kernel offers no such diagnostics. Written by hand:
// the request is two fixed structs, which a netlink library would only frame.
std::optional<std::vector<unsigned long>> diagnosed_listening_inodes(int port) {
    UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) {
        return std::nullopt;
    }
    std::vector<unsigned long> inodes;
    for (const int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof(message);
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.request.sdiag_family = static_cast<std::uint8_t>(family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = 1U << TCP_LISTEN;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(diag.get(), &message, sizeof(message), 0,
                     reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
            return std::nullopt;
        }
        alignas(nlmsghdr) char buffer[16384];
        for (bool done = false; !done;) {
            const ssize_t n = ::recv(diag.get(), buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return std::nullopt;
            }
            std::size_t left = static_cast<std::size_t>(n);
            for (std::size_t at = 0; left >= sizeof(nlmsghdr) && !done;) {
                nlmsghdr header{};
                std::memcpy(&header, buffer + at, sizeof(header));
                if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > left) {
                    return std::nullopt;
                }
                if (header.nlmsg_type == NLMSG_DONE) {
                    done = true;
                } else if (header.nlmsg_type == NLMSG_ERROR) {
                    // A family the kernel has no diagnostics for (no IPv6) holds no listener;
                    // any other error leaves the answer to the tables.
                    nlmsgerr error{};
                    std::memcpy(
                        &error, buffer + at + NLMSG_HDRLEN,
                        std::min<std::size_t>(sizeof(error), header.nlmsg_len - NLMSG_HDRLEN));
                    if (family != AF_INET6 || -error.error != EAFNOSUPPORT) {
                        return std::nullopt;
                    }
                    done = true;
                } else if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                           header.nlmsg_len >= NLMSG_HDRLEN + sizeof(inet_diag_msg)) {
                    inet_diag_msg socket_state{};
                    std::memcpy(&socket_state, buffer + at + NLMSG_HDRLEN, sizeof(socket_state));
                    if (socket_state.idiag_state == TCP_LISTEN &&
                        ntohs(socket_state.id.idiag_sport) == port &&
                        socket_state.idiag_inode != 0) {
                        inodes.push_back(socket_state.idiag_inode);
                    }
                }
                const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
                if (step >= left) {
                    break;
                }
                at += step;
                left -= step;
            }
        }
    }
    return inodes;
}

}  // namespace

std::vector<unsigned long> listening_socket_inodes(std::string_view table, int port) {
    std::vector<unsigned long> inodes;
    std::size_t pos = table.find('\n');  // the first line holds the column names
    while (pos != std::string_view::npos && pos < table.size()) {
        const std::size_t end = std::min(table.find('\n', pos + 1), table.size());
        const auto fields = fields_of(table.substr(pos + 1, end - pos - 1));
        pos = end;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        if (fields.size() < 10 || fields[3] != LISTEN_STATE) {
            continue;
        }
        const std::string_view local = fields[1];
        const std::size_t colon = local.rfind(':');
        int local_port = 0;
        unsigned long inode = 0;
        if (colon != std::string_view::npos && parse(local.substr(colon + 1), local_port, 16) &&
            local_port == port && parse(fields[9], inode, 10) && inode != 0) {
            inodes.push_back(inode);
        }
    }
    return inodes;
}

bool process_listens_on(int pid, int port) {
    std::optional<std::vector<unsigned long>> diagnosed;
    if (shares_network_namespace(pid)) {
        diagnosed = diagnosed_listening_inodes(port);
    }
    std::vector<unsigned long> listening;
    if (diagnosed) {
        listening = std::move(*diagnosed);
    } else {
        for (const char* table : {"tcp", "tcp6"}) {
            const auto found = listening_socket_inodes(
                read_all("/proc/" + std::to_string(pid) + "/net/" + table), port);
            listening.insert(listening.end(), found.begin(), found.end());
        }
    }
    if (listening.empty()) {
        return false;
    }
    const auto own = socket_inodes(pid);
    return std::any_of(own.begin(), own.end(), [&](unsigned long inode) {
        return std::find(listening.begin(), listening.end(), inode) != listening.end();
    });
}
