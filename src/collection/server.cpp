#include "collection/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/stoppable_thread.h"
#include "base/unique_fd.h"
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

// The buffers that chunks larger than a connection's small buffer are received into, shared by
// all connections: at most LARGE_RECEIVES, mapped once each when first needed. A buffer keeps
// its pages while traffic uses it, so that the chunks of a steady stream land in memory that is
// already there instead of faulting in fresh zeroed pages every time; release_idle() gives back
// the pages of every buffer that no connection has taken since its previous call. The buffer
// taken is always the one returned last: traffic that needs n at once keeps those n warm, and
// the others go idle. So a thousand connections that each sent one large message hold no more
// than LARGE_RECEIVES megabytes between them, and nothing once they have been idle for a cycle.
class LargeBuffers {
  public:
    class Lease {
      public:
        Lease() = default;
        Lease(LargeBuffers* owner, std::size_t index, char* data)
            : owner_(owner), index_(index), data_(data) {}
        Lease(Lease&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              index_(other.index_),
              data_(std::exchange(other.data_, nullptr)),
              used_(std::exchange(other.used_, 0)) {}
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
                index_ = other.index_;
                data_ = std::exchange(other.data_, nullptr);
                used_ = std::exchange(other.used_, 0);
            }
            return *this;
        }
        ~Lease() { release(); }
        char* data() const { return data_; }
        void used(std::size_t bytes) { used_ = bytes; }

      private:
        void release() {
            if (owner_ != nullptr) {
                owner_->give_back(index_, used_);
                owner_ = nullptr;
            }
        }
        LargeBuffers* owner_ = nullptr;
        std::size_t index_ = 0;
        char* data_ = nullptr;
        std::size_t used_ = 0;
    };

    LargeBuffers() { buffers_.reserve(AgentServer::LARGE_RECEIVES); }
    ~LargeBuffers() {
        for (const Buffer& buffer : buffers_) {
            ::munmap(buffer.data, AgentServer::MAX_MESSAGE);
        }
    }
    LargeBuffers(const LargeBuffers&) = delete;
    LargeBuffers& operator=(const LargeBuffers&) = delete;

    std::size_t mapped() const {
        std::lock_guard lock(mutex_);
        return buffers_.size();
    }

    // The bytes of the buffers that may be resident: what was received into each since its
    // pages were last given back, in whole pages.
    std::size_t held_bytes() const {
        std::lock_guard lock(mutex_);
        std::size_t held = 0;
        for (const Buffer& buffer : buffers_) {
            held += buffer.touched;
        }
        return held;
    }

    // Waits while every buffer is in use: only for as long as another connection sorts a chunk.
    Lease take() {
        std::unique_lock lock(mutex_);
        returned_.wait(
            lock, [&] { return !free_.empty() || buffers_.size() < AgentServer::LARGE_RECEIVES; });
        if (free_.empty()) {
            void* p = ::mmap(nullptr, AgentServer::MAX_MESSAGE, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                throw std::system_error(errno, std::generic_category(), "mmap receive buffer");
            }
            buffers_.push_back(Buffer{static_cast<char*>(p)});
            free_.push_back(buffers_.size() - 1);
        }
        const std::size_t index = free_.back();
        free_.pop_back();
        Buffer& buffer = buffers_[index];
        buffer.taken = true;
        return Lease(this, index, buffer.data);
    }

    // Gives back the pages of the buffers that were not taken since the previous call.
    void release_idle() {
        struct Idle {
            std::size_t index;
            char* data;
            std::size_t touched;
        };
        std::vector<Idle> idle;
        {
            std::lock_guard lock(mutex_);
            for (auto it = free_.begin(); it != free_.end();) {
                const Buffer& buffer = buffers_[*it];
                if (!buffer.taken && buffer.touched > 0) {
                    idle.push_back({*it, buffer.data, buffer.touched});
                    it = free_.erase(it);
                } else {
                    ++it;
                }
            }
            for (Buffer& buffer : buffers_) {
                buffer.taken = false;
            }
        }
        if (idle.empty()) {
            return;
        }
        // Out of the free list while their pages go, so that no connection receives into them.
        for (const Idle& buffer : idle) {
            ::madvise(buffer.data, buffer.touched, MADV_DONTNEED);
        }
        std::lock_guard lock(mutex_);
        for (const Idle& buffer : idle) {
            buffers_[buffer.index].touched = 0;
            // Cold buffers are taken last.
            free_.insert(free_.begin(), buffer.index);
        }
        returned_.notify_all();
    }

  private:
    struct Buffer {
        char* data = nullptr;
        std::size_t touched = 0;  // bytes from the start that may be resident, whole pages
        bool taken = false;       // since the last release_idle()
    };

    void give_back(std::size_t index, std::size_t used) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t pages =
            std::min(AgentServer::MAX_MESSAGE, (used + page - 1) / page * page);
        std::lock_guard lock(mutex_);
        Buffer& buffer = buffers_[index];
        buffer.touched = std::max(buffer.touched, pages);
        free_.push_back(index);
        returned_.notify_one();
    }

    mutable std::mutex mutex_;
    std::condition_variable returned_;
    // Reserved for LARGE_RECEIVES at construction: an element never moves.
    std::vector<Buffer> buffers_;
    std::vector<std::size_t> free_;  // the buffer returned last at the back
};

// recv, again after a signal.
ssize_t receive(int fd, char* data, std::size_t size, int flags) {
    ssize_t received = 0;
    do {
        received = ::recv(fd, data, size, flags);
    } while (received < 0 && errno == EINTR);
    return received;
}

}  // namespace

struct AgentServer::Impl {
    struct Connection {
        Impl* server = nullptr;
        std::uint64_t id = 0;  // owns its entries in the status and deadlock buffers
        UniqueFd fd;           // closed once its handling has ended; guarded by mutex
        bool finished = false;
        // Until spawn is done with it (then `thread` is set when started): no one joins it.
        bool spawning = true;
        bool started = false;
        pthread_t thread{};
        std::string thread_name;
    };

    Impl(std::string path, TracePool& pool, NewestFirstBuffer& status, NewestFirstBuffer& deadlock,
         std::size_t limit)
        : server_path(std::move(path)), buffers{pool, status, deadlock}, max_connections(limit) {}

    void listen_on_path();
    void serve();
    void spawn(UniqueFd fd);
    void connection_finished(Connection& connection);
    void reap_finished();
    void stop();
    void close_all();
    static void* connection_main(void* arg);

    std::string server_path;
    MessageBuffers buffers;
    std::size_t max_connections;
    UniqueFd listen_fd;
    StopEvent wake;
    // Raised by every connection that ends, so that the server loop joins its thread at once.
    StopEvent connection_ended;
    LargeBuffers large_buffers;
    std::atomic<std::size_t> not_status{0};

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool serving = false;
    std::size_t open_connections = 0;
    std::uint64_t next_connection_id = 1;  // 0 is the agent's own entries
    std::list<std::unique_ptr<Connection>> connections;
    // Guarded by mutex, like the connections.
    AgentServer::Refusals refusals;
};

class AgentServer::RequestHandler {
  public:
    RequestHandler(Impl& server, int fd, std::uint64_t id) : server_(server), fd_(fd), id_(id) {}

    // Receives until the peer closes, sends whitespace alone, or sends what is not UTF-8.
    void handle() {
        // Most messages fit here, in a frame whose pages the thread touches anyway.
        char small[SMALL];
        // Whether the last chunk filled the small buffer: then the peer is likely streaming, and
        // a chunk that is already queued in full goes straight into a large buffer.
        bool streaming = false;
        for (;;) {
            LargeBuffers::Lease large;
            std::string_view chunk;
            if (streaming && queued() > static_cast<int>(SMALL)) {
                large = server_.large_buffers.take();
                const ssize_t received =
                    receive(fd_, large.data(), AgentServer::MAX_MESSAGE, MSG_DONTWAIT);
                if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    return fail_receive();
                }
                const auto size = static_cast<std::size_t>(std::max<ssize_t>(received, 0));
                large.used(size);
                chunk = std::string_view(large.data(), size);
                if (received < 0) {
                    large = {};  // nothing was queued after all: wait below
                }
            }
            if (!large.data()) {
                const ssize_t received = receive(fd_, small, SMALL, 0);
                if (received < 0) {
                    return fail_receive();
                }
                chunk = std::string_view(small, static_cast<std::size_t>(received));
                // One chunk takes all that is queued, up to MAX_MESSAGE: the rest of it goes
                // after the first part into a large buffer.
                if (chunk.size() == SMALL && queued() > 0) {
                    large = server_.large_buffers.take();
                    std::memcpy(large.data(), small, SMALL);
                    const ssize_t more = receive(fd_, large.data() + SMALL,
                                                 AgentServer::MAX_MESSAGE - SMALL, MSG_DONTWAIT);
                    const std::size_t size =
                        SMALL + static_cast<std::size_t>(std::max<ssize_t>(more, 0));
                    large.used(size);
                    chunk = std::string_view(large.data(), size);
                }
            }
            streaming = chunk.size() >= SMALL;
            const auto taken = take(chunk);
            if (!taken) {
                write_stderr(fmt::format("A connection to {} was closed: {}\n", server_.server_path,
                                         taken.error().text));
                return;
            }
            if (*taken == MessageKind::blank) {
                return;
            }
            if (*taken == MessageKind::not_status) {
                server_.not_status.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

  private:
    Result<MessageKind> take(std::string_view chunk) {
        if (!agent_log::LOGGER()->should_log(spdlog::level::debug)) {
            return take_chunk(chunk, server_.buffers, id_);
        }
        // With debug logging, every message is logged as received before it is sorted.
        const auto checked = check_chunk(chunk);
        if (!checked) {
            return checked.error();
        }
        if (checked->empty()) {
            return MessageKind::blank;
        }
        LOG_DEBUG("Original data: {}", *checked);
        return sort_message(*checked, server_.buffers, id_);
    }

    // The bytes queued on the socket; 0 when that cannot be learnt.
    int queued() const {
        int bytes = 0;
        return ::ioctl(fd_, FIONREAD, &bytes) == 0 ? bytes : 0;
    }

    void fail_receive() const {
        const int error = errno;
        write_stderr(fmt::format("Connection to {} failed while receiving: {}\n",
                                 server_.server_path, std::strerror(error)));
    }

    static constexpr std::size_t SMALL = 2048;
    Impl& server_;
    int fd_;
    std::uint64_t id_;
};

int AgentServer::backlog() {
    // The kernel caps a larger value at this limit anyway; reading it keeps the number honest.
    std::ifstream limit("/proc/sys/net/core/somaxconn");
    long value = 0;
    if (limit >> value && value > 0) {
        return static_cast<int>(std::min<long>(value, std::numeric_limits<int>::max()));
    }
    return SOMAXCONN;
}

void AgentServer::Impl::listen_on_path() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (server_path.size() >= sizeof address.sun_path) {
        throw std::system_error(ENAMETOOLONG, std::generic_category(),
                                fmt::format("socket path {} is longer than {} bytes", server_path,
                                            sizeof address.sun_path - 1));
    }
    std::memcpy(address.sun_path, server_path.c_str(), server_path.size() + 1);

    listen_fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listen_fd) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    auto fail = [&](const char* what, bool bound) {
        const int error = errno;
        listen_fd.reset();
        if (bound) {
            ::unlink(server_path.c_str());
        }
        throw std::system_error(error, std::generic_category(),
                                fmt::format("{} {}", what, server_path));
    };
    if (::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("bind", false);
    }
    if (::listen(listen_fd.get(), AgentServer::backlog()) != 0) {
        fail("listen", true);
    }
    if (::chmod(server_path.c_str(), 0600) != 0) {
        fail("chmod", true);
    }
}

void* AgentServer::Impl::connection_main(void* arg) {
    auto& connection = *static_cast<Connection*>(arg);
    agent_log::set_thread_name(connection.thread_name);
    try {
        RequestHandler(*connection.server, connection.fd.get(), connection.id).handle();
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
    connection.fd.reset();
    connection.finished = true;
    --open_connections;
    changed.notify_all();
    connection_ended.raise();
}

void AgentServer::Impl::spawn(UniqueFd fd) {
    auto owned = std::make_unique<Connection>();
    Connection& connection = *owned;
    connection.server = this;
    connection.fd = std::move(fd);
    {
        std::lock_guard lock(mutex);
        if (open_connections >= max_connections) {
            ++refusals.connections;
            return;  // closed at once: the peer sees its end
        }
        connection.id = next_connection_id++;
        connections.push_back(std::move(owned));
        ++open_connections;
    }
    connection.thread_name = agent_log::next_thread_name("handle");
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
        connection.fd.reset();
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
    pollfd fds[3] = {
        {listen_fd.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}, {connection_ended.fd(), POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0) {
            continue;  // EINTR; nothing else can fail with valid descriptors
        }
        if (fds[1].revents != 0) {
            break;
        }
        if (fds[2].revents != 0) {
            std::uint64_t ended = 0;
            [[maybe_unused]] const auto read = ::read(connection_ended.fd(), &ended, sizeof ended);
            reap_finished();
        }
        if (fds[0].revents == 0) {
            continue;
        }
        UniqueFd fd(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                {
                    std::lock_guard lock(mutex);
                    ++refusals.failed_accepts;
                    refusals.accept_error = error;
                }
                // The connection stays queued; tried again after a pause instead of at once,
                // which would spin for as long as the limit holds.
                ::poll(&fds[1], 1, ACCEPT_BACKOFF_MS);
                if (fds[1].revents != 0) {
                    break;
                }
            }
            continue;
        }
        try {
            spawn(std::move(fd));
        } catch (const std::exception& e) {
            write_stderr(fmt::format("Connection to {} refused: {}\n", server_path, e.what()));
        }
    }
}

void AgentServer::Impl::stop() {
    std::unique_lock lock(mutex);
    if (!stopping) {
        stopping = true;
        wake.raise();
    }
    changed.wait(lock, [&] { return !serving; });
}

void AgentServer::Impl::close_all() {
    {
        std::lock_guard lock(mutex);
        for (auto& connection : connections) {
            if (connection->fd) {
                ::shutdown(connection->fd.get(), SHUT_RDWR);
            }
        }
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open_connections == 0; });
    }
    reap_finished();
}

std::size_t AgentServer::connection_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return MAX_CONNECTIONS;
    }
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t usable =
        soft > 2 * RESERVED_DESCRIPTORS ? soft - RESERVED_DESCRIPTORS : soft / 2;
    return std::clamp<std::size_t>(usable, 1, MAX_CONNECTIONS);
}

AgentServer::AgentServer(std::string server_path, TracePool& buffer,
                         NewestFirstBuffer& status_buffer, NewestFirstBuffer& deadlock_buffer,
                         std::size_t max_connections)
    : impl_(std::make_unique<Impl>(std::move(server_path), buffer, status_buffer, deadlock_buffer,
                                   std::max<std::size_t>(max_connections, 1))) {
    impl_->listen_on_path();
    LOG_INFO("Create uds server");
}

AgentServer::~AgentServer() {
    impl_->stop();
    impl_->close_all();
    impl_->listen_fd.reset();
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

std::size_t AgentServer::max_connections() const {
    return impl_->max_connections;
}

AgentServer::Load AgentServer::load() const {
    Load now;
    {
        std::lock_guard lock(impl_->mutex);
        now.open_connections = impl_->open_connections;
        now.connection_threads = impl_->connections.size();
    }
    now.large_buffers = impl_->large_buffers.mapped();
    now.large_buffer_bytes = impl_->large_buffers.held_bytes();
    return now;
}

void AgentServer::release_idle_buffers() {
    impl_->large_buffers.release_idle();
}

AgentServer::Refusals AgentServer::take_refusals() {
    Refusals taken;
    {
        std::lock_guard lock(impl_->mutex);
        taken = std::exchange(impl_->refusals, Refusals{});
    }
    taken.not_status = impl_->not_status.exchange(0, std::memory_order_relaxed);
    return taken;
}

void AgentServer::log_refusals() {
    const Refusals taken = take_refusals();
    if (taken.connections > 0) {
        LOG_WARNING(
            "Refused {} connections: {} were open, the most this server takes (the descriptor "
            "limit allows about {} ranks on this node)",
            taken.connections, impl_->max_connections,
            impl_->max_connections / CONNECTIONS_PER_RANK);
    }
    if (taken.failed_accepts > 0) {
        LOG_WARNING("{} accepts failed: {}; the connections wait in the listen queue",
                    taken.failed_accepts, std::strerror(taken.accept_error));
    }
    if (taken.not_status > 0) {
        LOG_WARNING(
            "Skipped {} messages that are neither traces, deadlock records nor a rank "
            "status (a JSON object)",
            taken.not_status);
    }
}
