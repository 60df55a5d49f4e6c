// Development back end: stands in for the morvane server in tests and in the demo. It takes
// the agent's three kinds of post over real TLS, records each as one JSON line and keeps the
// data in memory for the live page. This file is the wiring: the options are in
// dev_server_options, what is answered in dev_routes.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/openssl_ptr.h"
#include "cut_answer.h"
#include "dev_certs.h"
#include "dev_routes.h"
#include "dev_server_options.h"
#include "live_state.h"

// The pkg-config flags define CPPHTTPLIB_OPENSSL_SUPPORT, as the shared library was built.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

namespace {

using namespace dev_server;

// Readers poll for the port file: they must never see it half written. An empty path writes
// nothing; a failure is told on standard error and the server goes on.
void write_port_file(const std::string& path, int port) {
    if (path.empty()) {
        return;
    }
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE* f = std::fopen(tmp.c_str(), "we");
    bool ok = f != nullptr;
    if (ok) {
        ok = std::fprintf(f, "%d\n", port) > 0;
        ok = std::fclose(f) == 0 && ok && std::rename(tmp.c_str(), path.c_str()) == 0;
        if (!ok) {
            std::remove(tmp.c_str());
        }
    }
    if (!ok) {
        std::cerr << "morvane_dev_server: cannot write " << path << "\n";
    }
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The names a client may use for this server: the address it listens on (every address of
// the machine for a wildcard) and the public host name.
std::vector<std::string> certificate_names(const Options& options) {
    std::vector<std::string> names;
    if (options.host == "0.0.0.0" || options.host == "::") {
        names = dev_certs::local_addresses();
    } else {
        names.push_back(options.host);
    }
    if (!options.public_host.empty()) {
        names.push_back(options.public_host);
    }
    return names;
}

// The server's certificate and key: the files given, or those made under --generate-certs.
bool server_files(const Options& options, std::string& cert, std::string& key) {
    cert = options.cert;
    key = options.key;
    if (options.generate_certs.empty()) {
        return true;
    }
    if (const auto made = dev_certs::ensure(options.generate_certs, certificate_names(options));
        !made) {
        std::cerr << "morvane_dev_server: " << made.error().text << "\n";
        return false;
    }
    cert = options.generate_certs + "/" + dev_certs::SERVER_CERT;
    key = options.generate_certs + "/" + dev_certs::SERVER_KEY;
    return true;
}

// Signals are taken by sigwait on the main thread; every thread started later inherits the
// blocked mask, so none of them is interrupted by SIGINT or SIGTERM.
sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stop_signals;
}

int wait_for_stop(const sigset_t& stop_signals) {
    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    return signal_number;
}

bool setup_tls(SSL_CTX& ctx, const std::string& cert, const std::string& key,
               const std::string& client_ca) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx,
                        SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1) {
        std::cerr << "morvane_dev_server: cannot load " << cert << " / " << key << "\n";
        return false;
    }
    if (!client_ca.empty()) {
        if (SSL_CTX_load_verify_locations(&ctx, client_ca.c_str(), nullptr) != 1) {
            std::cerr << "morvane_dev_server: cannot load client CA " << client_ca << "\n";
            return false;
        }
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(client_ca.c_str());
        if (names != nullptr) {
            SSL_CTX_set_client_CA_list(&ctx, names);
        }
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return true;
}

// The agent keeps its connection and posts every second; it must not be cut off after a few
// posts or a few idle seconds, and a pool larger than the default lets many agents stay
// connected at once.
constexpr std::size_t KEEP_ALIVE_MAX_COUNT = 100000;
constexpr time_t KEEP_ALIVE_TIMEOUT_SECONDS = 30;
constexpr std::size_t WORKER_THREADS = 64;
constexpr std::size_t MAX_BODY_BYTES = 64UL * 1024 * 1024;

void configure(httplib::Server& server) {
    server.set_keep_alive_max_count(KEEP_ALIVE_MAX_COUNT);
    server.set_keep_alive_timeout(KEEP_ALIVE_TIMEOUT_SECONDS);
    // Answers go out at once instead of waiting for the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(MAX_BODY_BYTES);
    server.new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
}

// The bound port, or -1 after telling why on standard error.
int bind_server(httplib::Server& server, const std::string& host, int port) {
    int bound = -1;
    if (port == 0) {
        bound = server.bind_to_any_port(host);
    } else if (server.bind_to_port(host, port)) {
        bound = port;
    }
    if (bound <= 0) {
        std::cerr << "morvane_dev_server: cannot listen on " << host << ":" << port << "\n";
        return -1;
    }
    return bound;
}

// A listening TCP socket on host:port (0: any free port); -1 on failure. port gets the bound port.
int listen_tcp(const std::string& host, int& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0 && (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
                    ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 64) != 0)) {
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        port =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    return fd;
}

// The --cut-answer mode: every post is recorded and its answer broken off (see cut_answer.h).
int serve_cut_answers(const Options& options, const std::string& cert, const std::string& key,
                      Recorder& recorder, Console& console, const sigset_t& stop_signals) {
    const SslContextPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || !setup_tls(*ctx, cert, key, options.client_ca)) {
        return 1;
    }
    int port = options.port;
    const int fd = listen_tcp(options.host, port);
    if (fd < 0) {
        std::cerr << "morvane_dev_server: cannot listen on " << options.host << ":" << options.port
                  << "\n";
        return 1;
    }
    std::thread server([&] {
        cut_answer::serve(fd, *ctx, *options.cut_answer,
                          [&](const std::string& path, const std::string& body) {
                              nlohmann::ordered_json record;
                              record["time"] = unix_now();
                              record["path"] = path;
                              record["body"] = nlohmann::ordered_json::parse(body, nullptr, false);
                              record["status"] = 200;
                              record["cut_after"] = *options.cut_answer;
                              recorder.append(record.dump());
                          });
    });
    write_port_file(options.port_file, port);
    console.line("listening on https://" + url_host(options.host) + ":" + std::to_string(port) +
                 ", answers cut after " + std::to_string(*options.cut_answer) + " bytes");
    wait_for_stop(stop_signals);
    ::shutdown(fd, SHUT_RDWR);  // ends the accept loop
    server.join();
    ::close(fd);
    return 0;
}

// The servers' listen loops, one thread each, until stop().
class Listeners {
  public:
    Listeners() = default;
    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;
    ~Listeners() {
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

    void run(httplib::Server& server) {
        servers_.push_back(&server);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++running_;
        }
        threads_.emplace_back([this, &server] {
            server.listen_after_bind();
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            done_.notify_all();
        });
    }

    // Idle keep-alive connections hold their worker for up to the keep-alive time-out; the
    // recorded data is complete once the record lock is held, so don't wait for them long.
    void stop(Recorder& recorder) {
        for (httplib::Server* server : servers_) {
            server->stop();
        }
        bool finished = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            finished = done_.wait_for(lock, std::chrono::seconds(2), [&] { return running_ == 0; });
        }
        if (!finished) {
            std::lock_guard<std::mutex> lock(recorder.mutex());
            std::fflush(stdout);
            std::_Exit(0);
        }
        for (auto& t : threads_) {
            t.join();
        }
    }

  private:
    std::vector<httplib::Server*> servers_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable done_;
    int running_ = 0;
};

// The TLS server: the agent's posts, the page and the API. Null when the certificate or key
// cannot be loaded (told on standard error).
std::unique_ptr<httplib::SSLServer> agent_server(Backend& backend, const std::string& cert,
                                                 const std::string& key) {
    bool tls_ok = true;
    auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
        tls_ok = setup_tls(ctx, cert, key, backend.options.client_ca);
        return tls_ok;
    });
    if (!tls_ok || !server->is_valid()) {
        return nullptr;
    }
    configure(*server);
    add_agent_posts(*server, backend);
    add_live_page(*server, backend);
    if (backend.options.verbose) {
        log_requests(*server, backend, true);
    }
    return server;
}

// The plain HTTP server serves only the read-only page and API, for a browser that does not
// trust the throw-away CA; the agent's posts are taken over TLS only.
std::unique_ptr<httplib::Server> page_server(Backend& backend) {
    auto server = std::make_unique<httplib::Server>();
    configure(*server);
    add_live_page(*server, backend);
    if (backend.options.verbose) {
        log_requests(*server, backend, false);
    }
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parse_options(argc, argv);
    if (!parsed) {
        std::cerr << "morvane_dev_server: " << parsed.error().text << "\n" << USAGE;
        return 2;
    }
    if (!*parsed) {
        std::cout << USAGE;
        return 0;
    }
    const Options& options = **parsed;
    const sigset_t stop_signals = block_stop_signals();
    std::string cert;
    std::string key;
    if (!server_files(options, cert, key)) {
        return 1;
    }
    Recorder recorder;
    if (const auto opened = recorder.open(options.record); !opened) {
        std::cerr << "morvane_dev_server: " << opened.error().text << "\n";
        return 1;
    }
    Console console;
    FailurePlan failures(options.fail_status, options.fail_count);
    live_state::State state;
    if (options.cut_answer) {
        return serve_cut_answers(options, cert, key, recorder, console, stop_signals);
    }
    Backend backend{options, recorder, console, failures, state};
    const auto https = agent_server(backend, cert, key);
    const int port = https ? bind_server(*https, options.host, options.port) : -1;
    if (port <= 0) {
        return 1;
    }
    const auto http = options.http_port ? page_server(backend) : nullptr;
    const int http_port = http ? bind_server(*http, options.host, *options.http_port) : 0;
    if (http_port < 0) {
        return 1;
    }

    Listeners listeners;
    listeners.run(*https);
    if (http) {
        listeners.run(*http);
    }
    write_port_file(options.port_file, port);
    if (http) {
        write_port_file(options.http_port_file, http_port);
    }
    console.line("listening on https://" + url_host(options.host) + ":" + std::to_string(port));
    if (http) {
        console.line("live page on http://" + url_host(options.host) + ":" +
                     std::to_string(http_port) + "/");
    }
    const int signal_number = wait_for_stop(stop_signals);
    if (options.verbose) {
        console.line(std::string("stopping on ") + strsignal(signal_number));
    }
    listeners.stop(recorder);
    return 0;
}
