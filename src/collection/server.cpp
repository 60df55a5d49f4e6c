#include "collection/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "collection/message_sort.h"
#include "core/log.h"
#include "core/utils.h"

namespace {

// Connection threads only receive, sort and append; a small stack keeps hundreds of idle
// connections cheap. Sanitizers enlarge frames a lot, so they get the usual size.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t CONNECTION_STACK_SIZE = 8u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t CONNECTION_STACK_SIZE = 8u << 20;
#else
constexpr std::size_t CONNECTION_STACK_SIZE = 256u << 10;
#endif
#else
constexpr std::size_t CONNECTION_STACK_SIZE = 256u << 10;
#endif

// A pause after an accept that failed for lack of resources, so that a full descriptor table
// does not turn the server loop into a busy loop.
constexpr int ACCEPT_BACKOFF_MS = 100;

// Written with one call so that lines from several connections never mix.
void write_stderr(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_ascii_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The receive buffer of one connection: a small part inside the object (on the connection
// thread's stack, whose first pages are in use anyway) and a mapped part for the rest. Most
// messages are small and never touch the mapped pages, which stay out of the resident set
// until a larger message arrives and go back to the system when the connection ends.
class ReceiveBuffer {
  public:
    ReceiveBuffer() {
        void* p = ::mmap(nullptr, AgentServer::MAX_MESSAGE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::system_error(errno, std::generic_category(), "mmap receive buffer");
        }
        large_ = static_cast<char*>(p);
    }
    ~ReceiveBuffer() { ::munmap(large_, AgentServer::MAX_MESSAGE); }
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    // One receive of at most MAX_MESSAGE bytes; the chunk stays valid until the next call.
    ssize_t receive(int fd, std::string_view& chunk) {
        iovec parts[2] = {{small_, SMALL}, {large_ + SMALL, AgentServer::MAX_MESSAGE - SMALL}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        const ssize_t received = ::recvmsg(fd, &message, 0);
        if (received < 0) {
            return received;
        }
        const auto size = static_cast<std::size_t>(received);
        if (size <= SMALL) {
            chunk = std::string_view(small_, size);
        } else {
            std::memcpy(large_, small_, SMALL);
            chunk = std::string_view(large_, size);
        }
        return received;
    }

  private:
    static constexpr std::size_t SMALL = 2048;
    char small_[SMALL];
    char* large_ = nullptr;
};

}  // namespace

struct AgentServer::Impl {
    struct Connection {
        Impl* server = nullptr;
        int fd = -1;  // closed (and -1) once its handling has ended; guarded by mutex
        bool finished = false;
        // Until spawn is done with it (then `thread` is set when started): no one joins it.
        bool spawning = true;
        bool started = false;
        pthread_t thread{};
        std::string thread_name;
    };

    Impl(std::string path, TracePool& pool, NewestFirstBuffer& status, NewestFirstBuffer& deadlock)
        : server_path(std::move(path)), buffers{pool, status, deadlock} {}

    void listen_on_path();
    void serve();
    void spawn(int fd);
    void connection_finished(Connection& connection);
    void reap_finished();
    void stop();
    void close_all();
    static void* connection_main(void* arg);

    std::string server_path;
    MessageBuffers buffers;
    int listen_fd = -1;
    int wake_fd = -1;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool serving = false;
    std::size_t open_connections = 0;
    std::list<std::unique_ptr<Connection>> connections;
};

class AgentServer::RequestHandler {
  public:
    RequestHandler(Impl& server, int fd) : server_(server), fd_(fd) {}

    // Receives until the peer closes, sends whitespace alone, or sends what is not UTF-8.
    void handle() {
        ReceiveBuffer chunk_buffer;
        for (;;) {
            std::string_view chunk;
            const ssize_t received = chunk_buffer.receive(fd_, chunk);
            if (received < 0) {
                if (errno == EINTR) {
                    continue;
                }
                const int error = errno;
                write_stderr(fmt::format("Connection to {} failed while receiving: {}\n",
                                         server_.server_path, std::strerror(error)));
                return;
            }
            const std::string_view text = trim_ascii_whitespace(chunk);
            if (const auto error = find_utf8_error(text)) {
                write_stderr(fmt::format(
                    "A connection to {} was closed: 'utf-8' codec can't decode byte 0x{:02x} in "
                    "position {}: {}\n",
                    server_.server_path,
                    static_cast<unsigned>(static_cast<unsigned char>(text[error->position])),
                    error->position, error->reason));
                return;
            }
            if (text.empty()) {
                return;
            }
            LOG_DEBUG("Original data: {}", text);
            sort_message(text, server_.buffers);
        }
    }

  private:
    Impl& server_;
    int fd_;
};

void AgentServer::Impl::listen_on_path() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (server_path.size() >= sizeof address.sun_path) {
        throw std::system_error(ENAMETOOLONG, std::generic_category(),
                                fmt::format("socket path {} is longer than {} bytes", server_path,
                                            sizeof address.sun_path - 1));
    }
    std::memcpy(address.sun_path, server_path.c_str(), server_path.size() + 1);

    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    auto fail = [&](const char* what, bool bound) {
        const int error = errno;
        ::close(listen_fd);
        listen_fd = -1;
        if (bound) {
            ::unlink(server_path.c_str());
        }
        throw std::system_error(error, std::generic_category(),
                                fmt::format("{} {}", what, server_path));
    };
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("bind", false);
    }
    if (::listen(listen_fd, AgentServer::BACKLOG) != 0) {
        fail("listen", true);
    }
    if (::chmod(server_path.c_str(), 0600) != 0) {
        fail("chmod", true);
    }
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        fail("eventfd for", true);
    }
}

void* AgentServer::Impl::connection_main(void* arg) {
    auto& connection = *static_cast<Connection*>(arg);
    agent_log::set_thread_name(connection.thread_name);
    try {
        RequestHandler(*connection.server, connection.fd).handle();
    } catch (const std::exception& e) {
        write_stderr(fmt::format("Connection to {} ended by an error: {}\n",
                                 connection.server->server_path, e.what()));
    } catch (...) {
        write_stderr(fmt::format("Connection to {} ended by an unknown error\n",
                                 connection.server->server_path));
    }
    connection.server->connection_finished(connection);
    return nullptr;
}

void AgentServer::Impl::connection_finished(Connection& connection) {
    std::lock_guard lock(mutex);
    ::close(connection.fd);
    connection.fd = -1;
    connection.finished = true;
    --open_connections;
    changed.notify_all();
}

void AgentServer::Impl::spawn(int fd) {
    std::unique_ptr<Connection> owned;
    try {
        owned = std::make_unique<Connection>();
    } catch (...) {
        ::close(fd);
        throw;
    }
    Connection& connection = *owned;
    connection.server = this;
    try {
        connection.thread_name = agent_log::next_thread_name("handle");
    } catch (...) {
        ::close(fd);
        throw;
    }
    connection.fd = fd;
    {
        std::lock_guard lock(mutex);
        connections.push_back(std::move(owned));
        ++open_connections;
    }
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error == 0) {
        error = ::pthread_attr_setstacksize(&attributes, CONNECTION_STACK_SIZE);
        if (error == 0) {
            error =
                ::pthread_create(&connection.thread, &attributes, &connection_main, &connection);
        }
        ::pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
        write_stderr(fmt::format("Connection to {} refused: cannot start its thread: {}\n",
                                 server_path, std::strerror(error)));
        std::lock_guard lock(mutex);
        ::close(connection.fd);
        connection.fd = -1;
        connection.finished = true;
        connection.spawning = false;
        --open_connections;
        changed.notify_all();
        return;
    }
    std::lock_guard lock(mutex);
    connection.spawning = false;
    connection.started = true;
}

void AgentServer::Impl::reap_finished() {
    std::list<std::unique_ptr<Connection>> done;
    {
        std::lock_guard lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            auto next = std::next(it);
            if ((*it)->finished && !(*it)->spawning) {
                done.splice(done.end(), connections, it);
            }
            it = next;
        }
    }
    for (auto& connection : done) {
        if (connection->started) {
            ::pthread_join(connection->thread, nullptr);
        }
    }
}

void AgentServer::Impl::serve() {
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            return;
        }
        serving = true;
    }
    // Whichever way the loop ends, stop() and the destructor must learn of it.
    struct ServingFlag {
        Impl& impl;
        ~ServingFlag() {
            std::lock_guard lock(impl.mutex);
            impl.serving = false;
            impl.changed.notify_all();
        }
    } serving_flag{*this};
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            continue;  // EINTR; nothing else can fail with two valid descriptors
        }
        if (fds[1].revents != 0) {
            break;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                ::poll(&fds[1], 1, ACCEPT_BACKOFF_MS);
                if (fds[1].revents != 0) {
                    break;
                }
            }
            continue;
        }
        reap_finished();
        try {
            spawn(fd);
        } catch (const std::exception& e) {
            write_stderr(fmt::format("Connection to {} refused: {}\n", server_path, e.what()));
        }
    }
}

void AgentServer::Impl::stop() {
    std::unique_lock lock(mutex);
    if (!stopping) {
        stopping = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    }
    changed.wait(lock, [&] { return !serving; });
}

void AgentServer::Impl::close_all() {
    {
        std::lock_guard lock(mutex);
        for (auto& connection : connections) {
            if (connection->fd >= 0) {
                ::shutdown(connection->fd, SHUT_RDWR);
            }
        }
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open_connections == 0; });
    }
    reap_finished();
}

AgentServer::AgentServer(std::string server_path, TracePool& buffer,
                         NewestFirstBuffer& status_buffer, NewestFirstBuffer& deadlock_buffer)
    : impl_(
          std::make_unique<Impl>(std::move(server_path), buffer, status_buffer, deadlock_buffer)) {
    impl_->listen_on_path();
    LOG_INFO("Create uds server");
}

AgentServer::~AgentServer() {
    impl_->stop();
    impl_->close_all();
    ::close(impl_->listen_fd);
    ::close(impl_->wake_fd);
    try {
        delete_file(impl_->server_path);
    } catch (const std::exception& e) {
        LOG_WARNING("Failed to remove the socket file {}: {}", impl_->server_path, e.what());
    }
}

void AgentServer::start() {
    try {
        impl_->serve();
    } catch (const std::exception& e) {
        write_stderr(
            fmt::format("The uds server on {} stopped: {}\n", impl_->server_path, e.what()));
    }
}

void AgentServer::shutdown() {
    impl_->stop();
}

void AgentServer::wait_for_open_connections() {
    {
        std::unique_lock lock(impl_->mutex);
        impl_->changed.wait(lock, [&] { return impl_->open_connections == 0; });
    }
    impl_->reap_finished();
}

const std::string& AgentServer::server_path() const {
    return impl_->server_path;
}
