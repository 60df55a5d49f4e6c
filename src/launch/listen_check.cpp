#include "launch/listen_check.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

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
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) {
        return inodes;
    }
    constexpr std::string_view prefix = "socket:[";
    while (const dirent* entry = ::readdir(dir)) {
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
    ::closedir(dir);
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
    std::vector<unsigned long> listening;
    for (const char* table : {"tcp", "tcp6"}) {
        const auto found = listening_socket_inodes(
            read_all("/proc/" + std::to_string(pid) + "/net/" + table), port);
        listening.insert(listening.end(), found.begin(), found.end());
    }
    if (listening.empty()) {
        return false;
    }
    const auto own = socket_inodes(pid);
    return std::any_of(own.begin(), own.end(), [&](unsigned long inode) {
        return std::find(listening.begin(), listening.end(), inode) != listening.end();
    });
}
