#include "launch/pmi_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 as /proc/net/tcp prints it
// An introduction is one short line; anything longer is not a program of this job.
constexpr std::size_t kIntroductionLimit = 256;
constexpr std::string_view kIntroduction = "cmd=initack";

std::string error_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// send() keeps SIGPIPE away from a process that has not ignored it; a manager descriptor that
// is not a socket is written plainly.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) {
            n = ::write(fd, data.data(), data.size());
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what is there; 0 at end of file, -1 on an error.
ssize_t read_some(int fd, std::array<char, 65536>& buffer) {
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

// Waits for any of fds; the index of the first one ready (or failed), -1 on an error.
int wait_any(std::initializer_list<int> fds) {
    std::array<pollfd, 3> entries{};
    std::size_t count = 0;
    for (int fd : fds) {
        entries[count++] = {fd, POLLIN, 0};
    }
    while (true) {
        int ready = ::poll(entries.data(), count, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return -1;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (entries[i].revents != 0) {
                return static_cast<int>(i);
            }
        }
    }
}

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::variant<std::unique_ptr<PmiRelay>, std::string> PmiRelay::start(UniqueFd manager,
                                                                     Identity identity) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        return error_text("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 8) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return error_text("listening on 127.0.0.1");
    }
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    if (!stop) {
        return error_text("eventfd");
    }
    const int port = ntohs(address.sin_port);
    return std::unique_ptr<PmiRelay>(new PmiRelay(std::move(manager), std::move(listener),
                                                  std::move(stop), port, std::move(identity)));
}

PmiRelay::PmiRelay(UniqueFd manager, UniqueFd listener, UniqueFd stop, int port, Identity identity)
    : manager_(std::move(manager)),
      listener_(std::move(listener)),
      stop_(std::move(stop)),
      port_(port),
      identity_(std::move(identity)) {
    thread_ = std::thread([this] { loop(); });
}

PmiRelay::~PmiRelay() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

std::vector<std::string> PmiRelay::program_environment(
    const std::vector<std::string>& environment) const {
    std::vector<std::string> result;
    for (const auto& entry : environment) {
        if (!entry.starts_with("PMI_FD=") && !entry.starts_with("PMI_PORT=") &&
            !entry.starts_with("PMI_ID=")) {
            result.push_back(entry);
        }
    }
    result.push_back("PMI_PORT=127.0.0.1:" + std::to_string(port_));
    result.push_back("PMI_ID=" + identity_.rank);
    return result;
}

void PmiRelay::loop() {
    while (wait_any({stop_.get(), listener_.get()}) == 1) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        UniqueFd client(
            ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (!client) {
            continue;
        }
        // The port is open to every user of the node: the PMI session is the job's alone.
        const auto owner =
            loopback_connection_owner(read_file("/proc/net/tcp"), ntohs(peer.sin_port), port_);
        if (owner != ::geteuid()) {
            continue;
        }
        if (serve(std::move(client))) {
            break;
        }
    }
    finished_ = true;
    manager_.reset();
    listener_.reset();
}

bool PmiRelay::serve(UniqueFd client) {
    std::array<char, 65536> buffer{};
    std::string introduction;
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
        if (wait_any({stop_.get(), client.get()}) != 1) {
            return true;
        }
        const ssize_t n = read_some(client.get(), buffer);
        if (n <= 0) {
            return false;
        }
        introduction.append(buffer.data(), static_cast<std::size_t>(n));
        end = introduction.find('\n');
        if (end == std::string::npos && introduction.size() > kIntroductionLimit) {
            return false;
        }
    }
    if (!introduction.starts_with(kIntroduction) ||
        (introduction.size() > kIntroduction.size() && introduction[kIntroduction.size()] != ' ' &&
         introduction[kIntroduction.size()] != '\n')) {
        return false;
    }
    const std::string answer = "cmd=initack\ncmd=set size=" + identity_.size +
                               "\ncmd=set rank=" + identity_.rank + "\ncmd=set debug=0\n";
    if (!write_all(client.get(), answer) ||
        !write_all(manager_.get(), std::string_view(introduction).substr(end + 1))) {
        return true;
    }
    // From here on the program and its process manager talk as if the descriptor were its own.
    while (true) {
        const int ready = wait_any({stop_.get(), client.get(), manager_.get()});
        if (ready <= 0) {
            return true;
        }
        const int from = ready == 1 ? client.get() : manager_.get();
        const int to = ready == 1 ? manager_.get() : client.get();
        const ssize_t n = read_some(from, buffer);
        if (n <= 0 ||
            !write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            return true;
        }
    }
}

std::optional<int> inherited_pmi_fd(const std::vector<std::string>& environment) {
    constexpr std::string_view kName = "PMI_FD=";
    for (const auto& entry : environment) {
        if (!entry.starts_with(kName)) {
            continue;
        }
        const char* first = entry.data() + kName.size();
        const char* last = entry.data() + entry.size();
        int fd = -1;
        const auto [end, error] = std::from_chars(first, last, fd);
        if (error != std::errc() || end != last || first == last || fd < 0) {
            return std::nullopt;
        }
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) {
            return std::nullopt;
        }
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        return fd;
    }
    return std::nullopt;
}

std::optional<unsigned> loopback_connection_owner(const std::string& tcp_table, int local_port,
                                                  int remote_port) {
    std::istringstream lines(tcp_table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        unsigned local_address = 0;
        unsigned local = 0;
        unsigned remote_address = 0;
        unsigned remote = 0;
        unsigned uid = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %u",
                        &local_address, &local, &remote_address, &remote, &uid) == 5 &&
            local_address == kLoopback && remote_address == kLoopback &&
            local == static_cast<unsigned>(local_port) &&
            remote == static_cast<unsigned>(remote_port)) {
            return uid;
        }
    }
    return std::nullopt;
}
