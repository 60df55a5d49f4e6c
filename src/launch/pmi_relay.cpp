/*
 * Stands between a program that connects over loopback TCP and a process manager reached through
 * an owned descriptor. start opens the listener and creates the object, whose thread runs loop.
 * That loop accepts connections of the same user, collects their introductions under separate
 * deadlines, and hands the first valid one to relay, which copies bytes both ways until an end of
 * file, an error or a stop. Only one session is served, after which the thread closes the manager
 * descriptor and the listener. The free functions at the end parse the inherited descriptor number
 * and look up who owns a connection.
 */
#include "launch/pmi_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.h"
#include "launch/env_entry.h"

namespace {

constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 as /proc/net/tcp prints it
// An introduction is one short line; anything longer is not a program of this job.
constexpr std::size_t kIntroductionLimit = 256;
constexpr std::string_view kIntroduction = "cmd=initack";

// send() keeps SIGPIPE away from a process that has not ignored it; a manager descriptor that
// is not a socket is written plainly.
bool write_all(int fd, std::string_view data) {
    // Either call may take only part of the data, so the loop goes on with what remains. Empty
    // data succeeds without a system call, which relay relies on when nothing followed the
    // introduction.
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
    // Room for three descriptors, the most a caller may pass. When several are ready the lowest
    // index wins, so relay puts the stop descriptor first.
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

Result<std::unique_ptr<PmiRelay>> PmiRelay::start(UniqueFd manager, Identity identity,
                                                  std::chrono::milliseconds handshake_timeout) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        return errno_error(errno, "socket");
    }
    // sin_port stays zero, which makes bind() pick a free port; getsockname() then writes the
    // chosen one back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 8) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return errno_error(errno, "listening on 127.0.0.1");
    }
    const int port = ntohs(address.sin_port);
    // The constructor reports a failed thread setup by throwing; it is turned into an Error here
    // so that callers have a single way to learn of failure.
    try {
        return std::unique_ptr<PmiRelay>(new PmiRelay(std::move(manager), std::move(listener), port,
                                                      std::move(identity), handshake_timeout));
    } catch (const std::system_error& error) {
        // Its stop event or its thread.
        return Error{error.code().value(), error.what()};
    }
}

PmiRelay::PmiRelay(UniqueFd manager, UniqueFd listener, int port, Identity identity,
                   std::chrono::milliseconds handshake_timeout)
    : manager_(std::move(manager)),
      listener_(std::move(listener)),
      port_(port),
      identity_(std::move(identity)),
      handshake_timeout_(handshake_timeout) {
    // Started last, because loop uses the descriptors, the port and the time-out as soon as it
    // runs.
    thread_.emplace(
        "PMI relay", [this](int stop_fd) { loop(stop_fd); },
        [](const Error& error) { LOG_ERROR("The thread ended early: {}", error.text); });
}

PmiRelay::~PmiRelay() {
    thread_.reset();
}

std::vector<std::string> PmiRelay::program_environment(
    const std::vector<std::string>& environment) const {
    std::vector<std::string> result;
    for (const auto& entry : environment) {
        // Entries already present under these names are dropped, so the two appended below are the
        // only ones and no duplicate can win over them.
        if (!is_env_entry_of(entry, "PMI_FD") && !is_env_entry_of(entry, "PMI_PORT") &&
            !is_env_entry_of(entry, "PMI_ID")) {
            result.push_back(entry);
        }
    }
    result.push_back("PMI_PORT=127.0.0.1:" + std::to_string(port_));
    result.push_back("PMI_ID=" + identity_.rank);
    return result;
}

namespace {

// What the bytes a connection has sent so far make of it.
enum class Introduction { incomplete, refused, complete };

// Sets end to the position of the first line break; it is of use only when the result is complete.
// For "cmd=initack pmiid=0\nX", end is 19 and the bytes from 20 on belong to the session.
// "cmd=initackx\n" is refused, because the command must be followed by a space or the line break.
Introduction classify(const std::string& text, std::size_t& end) {
    end = text.find('\n');
    if (end == std::string::npos) {
        // The limit applies only while no line break has come; until then a longer text is
        // refused, which bounds what a connection can make the relay store.
        return text.size() > kIntroductionLimit ? Introduction::refused : Introduction::incomplete;
    }
    const bool named = text.starts_with(kIntroduction) &&
                       (text.size() == kIntroduction.size() || text[kIntroduction.size()] == ' ' ||
                        text[kIntroduction.size()] == '\n');
    return named ? Introduction::complete : Introduction::refused;
}

// A connection of the agent's user that has not introduced itself yet.
struct Waiting {
    UniqueFd fd;
    std::string text;
    std::chrono::steady_clock::time_point deadline;
};

}  // namespace

void PmiRelay::loop(int stop_fd) {
    // Every connection waiting for its introduction is watched at once, each until its own
    // deadline: one that says nothing (or says it slowly) cannot keep the program waiting in
    // MPI_Init, whichever of them connected first.
    std::vector<Waiting> waiting;
    std::array<char, 65536> buffer{};
    std::vector<pollfd> entries;
    while (true) {
        // Rebuilt each round in a fixed layout: 0 is the stop request, 1 the listener, and i + 2
        // belongs to waiting[i].
        entries.clear();
        entries.push_back({stop_fd, POLLIN, 0});
        entries.push_back({listener_.get(), POLLIN, 0});
        auto now = std::chrono::steady_clock::now();
        int timeout = -1;
        for (const auto& w : waiting) {
            entries.push_back({w.fd.get(), POLLIN, 0});
            // Rounded up, so that 0.4 ms left gives a wait of 1 ms; rounding down would give 0 and
            // make poll() spin until the deadline passed. A deadline already past counts as zero.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                std::max(w.deadline - now, std::chrono::steady_clock::duration::zero()));
            const int ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
            // The nearest deadline decides the wait. With nobody waiting it stays -1, and poll()
            // waits without limit.
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        if (::poll(entries.data(), entries.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (entries[0].revents != 0) {
            break;
        }
        std::optional<std::pair<UniqueFd, std::string>> program;
        for (std::size_t i = 0; i < waiting.size() && !program; ++i) {
            if (entries[i + 2].revents == 0) {
                continue;
            }
            Waiting& w = waiting[i];
            const ssize_t n = read_some(w.fd.get(), buffer);
            if (n <= 0) {
                // Only marked as closed here: erasing the element now would shift the later ones
                // away from their poll entries. The erase_if below removes it.
                w.fd.reset();
                continue;
            }
            w.text.append(buffer.data(), static_cast<std::size_t>(n));
            std::size_t end = 0;
            switch (classify(w.text, end)) {
                case Introduction::incomplete:
                    break;
                case Introduction::refused:
                    w.fd.reset();
                    break;
                case Introduction::complete:
                    // The program may send its first commands in the same packet as the
                    // introduction, so whatever follows the line break is kept for the manager.
                    program.emplace(std::move(w.fd), w.text.substr(end + 1));
                    break;
            }
        }
        if (program) {
            // Closes the other connections before the session, since relay blocks this thread
            // until the session is over and nobody would attend to them.
            waiting.clear();
            relay(std::move(program->first), program->second, stop_fd);
            break;
        }
        // Time has passed in poll(), so the clock is read again. Expired and closed connections go
        // before a new one is accepted, so that they don't count towards MAX_WAITING.
        now = std::chrono::steady_clock::now();
        std::erase_if(waiting, [&](const Waiting& w) { return !w.fd || w.deadline <= now; });
        // Takes one connection per round; poll() reports the listener again while others are
        // queued.
        if (entries[1].revents != 0) {
            if (auto client = accept_own_user()) {
                if (waiting.size() >= MAX_WAITING) {
                    waiting.erase(waiting.begin());  // the one that has waited longest
                }
                waiting.push_back({std::move(client), {}, now + handshake_timeout_});
            }
        }
    }
    // Each way out of the loop arrives here, a stop or a failed poll() included, so finished_ can
    // turn true without a session having taken place.
    finished_ = true;
    manager_.reset();
    listener_.reset();
}

UniqueFd PmiRelay::accept_own_user() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd client(
        ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (!client) {
        return {};
    }
    // The port is open to every user of the node: the PMI session is the job's alone.
    const auto owner =
        loopback_connection_owner(read_file("/proc/net/tcp"), ntohs(peer.sin_port), port_);
    // An empty owner compares unequal to any uid, so a connection missing from the table is
    // refused too. Returning closes client.
    if (owner != ::geteuid()) {
        return {};
    }
    return client;
}

void PmiRelay::relay(UniqueFd client, std::string_view after_introduction, int stop_fd) {
    const std::string answer = "cmd=initack\ncmd=set size=" + identity_.size +
                               "\ncmd=set rank=" + identity_.rank + "\ncmd=set debug=0\n";
    // The program gets its answer before the manager sees the bytes that came behind the
    // introduction, so no manager reply can precede it.
    if (!write_all(client.get(), answer) || !write_all(manager_.get(), after_introduction)) {
        return;
    }
    // From here on the program and its process manager talk as if the descriptor were its own.
    std::array<char, 65536> buffer{};
    while (true) {
        const int ready = wait_any({stop_fd, client.get(), manager_.get()});
        // 0 is the stop request and -1 a failed poll(); both end the session.
        if (ready <= 0) {
            return;
        }
        const int from = ready == 1 ? client.get() : manager_.get();
        const int to = ready == 1 ? manager_.get() : client.get();
        const ssize_t n = read_some(from, buffer);
        // An end of file from one side ends both directions; the session doesn't continue half
        // open.
        if (n <= 0 ||
            !write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            return;
        }
    }
}

std::optional<int> inherited_pmi_fd(const std::vector<std::string>& environment) {
    if (const auto value = env_value(environment, "PMI_FD")) {
        const char* first = value->data();
        const char* last = value->data() + value->size();
        int fd = -1;
        const auto [end, error] = std::from_chars(first, last, fd);
        // The whole value must be a number: "7" passes, while "7x", "-1" and an empty value don't.
        if (error != std::errc() || end != last || first == last || fd < 0) {
            return std::nullopt;
        }
        // Reading the flags also tests the descriptor, as the call fails when the number isn't
        // open in this process.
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
        // Suppressed fields don't count, so a full match returns 5. Addresses and ports are
        // hexadecimal: a row with 0100007F:9C40 and 0100007F:1F90 matches local port 40000 and
        // remote port 8080. The skipped fields are the state, the queues, the timer and the
        // retransmit count, which stand before the uid.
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
