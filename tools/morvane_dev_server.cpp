// Development back end: stands in for the morvane server in tests and in the demo. It takes
// the agent's three kinds of post over real TLS, records each as one JSON line and keeps the
// data in memory for the live page.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cut_answer.h"
#include "dev_certs.h"
#include "live_state.h"

// The pkg-config flags define CPPHTTPLIB_OPENSSL_SUPPORT, as the shared library was built.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

namespace {

constexpr const char* AGENT_ROOT = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent";

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string port_file;
    std::string generate_certs;
    std::string cert;
    std::string key;
    std::string client_ca;
    std::string record;
    int fail_status = 0;
    long fail_count = -1;                   // -1: every post fails when fail_status is set
    std::optional<std::size_t> cut_answer;  // answers broken off after this many bytes
    std::optional<std::size_t> max_body;    // larger bodies are refused with 413
    bool verbose = false;
    std::optional<int> http_port;
    std::string http_port_file;
    std::string public_host;
};

constexpr const char* USAGE =
    "usage: morvane_dev_server [--host ADDR] [--port N] [--port-file F]\n"
    "         (--generate-certs DIR | --cert F --key F) [--client-ca F]\n"
    "         [--record FILE] [--fail-status CODE [--fail-count N]] [--verbose]\n"
    "         [--cut-answer BYTES] [--max-body BYTES]\n"
    "         [--http-port N [--http-port-file F]] [--public-host HOST]\n";

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "morvane_dev_server: " << problem << "\n" << USAGE;
    std::exit(2);
}

long parse_number(const std::string& option, const std::string& text, long low, long high) {
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used == text.size() && value >= low && value <= high) {
            return value;
        }
    } catch (const std::exception&) {
    }
    usage(option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high));
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            std::exit(0);
        }
        if (arg == "--host") {
            o.host = value();
        } else if (arg == "--port") {
            o.port = static_cast<int>(parse_number(arg, value(), 0, 65535));
        } else if (arg == "--port-file") {
            o.port_file = value();
        } else if (arg == "--generate-certs") {
            o.generate_certs = value();
        } else if (arg == "--cert") {
            o.cert = value();
        } else if (arg == "--key") {
            o.key = value();
        } else if (arg == "--client-ca") {
            o.client_ca = value();
        } else if (arg == "--record") {
            o.record = value();
        } else if (arg == "--fail-status") {
            o.fail_status = static_cast<int>(parse_number(arg, value(), 100, 599));
        } else if (arg == "--fail-count") {
            o.fail_count = parse_number(arg, value(), 0, 1000000000);
        } else if (arg == "--cut-answer") {
            o.cut_answer = static_cast<std::size_t>(parse_number(arg, value(), 0, 1000000));
        } else if (arg == "--max-body") {
            o.max_body = static_cast<std::size_t>(parse_number(arg, value(), 0, 1L << 40));
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--http-port") {
            o.http_port = static_cast<int>(parse_number(arg, value(), 0, 65535));
        } else if (arg == "--http-port-file") {
            o.http_port_file = value();
        } else if (arg == "--public-host") {
            o.public_host = value();
        } else {
            usage("unknown argument " + arg);
        }
    }
    if (o.generate_certs.empty() == (o.cert.empty() && o.key.empty())) {
        usage("give either --generate-certs DIR or --cert F --key F");
    }
    if (o.generate_certs.empty() && (o.cert.empty() || o.key.empty())) {
        usage("--cert and --key go together");
    }
    return o;
}

// Readers poll for the port file: they must never see it half written.
bool write_port_file(const std::string& path, int port) {
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE* f = std::fopen(tmp.c_str(), "we");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fprintf(f, "%d\n", port) > 0;
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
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

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One JSON line per accepted request; a whole line is written at once so that a reader that
// tails the file, or a server killed between two posts, never leaves half a record.
class Recorder {
  public:
    bool open(const std::string& path) {
        if (path.empty()) {
            return true;
        }
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        return fd_ >= 0;
    }
    ~Recorder() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    void append(std::string line) {
        if (fd_ < 0) {
            return;
        }
        line += '\n';
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // Held while the process ends so that no line is cut short.
    std::mutex& mutex() { return mutex_; }

  private:
    int fd_ = -1;
    std::mutex mutex_;
};

class Console {
  public:
    void line(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

  private:
    std::mutex mutex_;
};

// Answers that a failure test asked for, either for every post or for the first N.
class FailurePlan {
  public:
    FailurePlan(int status, long count) : status_(status), left_(count) {}
    int next_status() {
        if (status_ == 0) {
            return 200;
        }
        if (left_ < 0) {
            return status_;
        }
        long left = left_.load();
        while (left > 0) {
            if (left_.compare_exchange_weak(left, left - 1)) {
                return status_;
            }
        }
        return 200;
    }

  private:
    int status_;
    std::atomic<long> left_;
};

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

int bind_server(httplib::Server& server, const std::string& host, int port) {
    if (port == 0) {
        return server.bind_to_any_port(host);
    }
    return server.bind_to_port(host, port) ? port : -1;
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
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                          SSL_CTX_free);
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
    if (!options.port_file.empty() && !write_port_file(options.port_file, port)) {
        std::cerr << "morvane_dev_server: cannot write " << options.port_file << "\n";
    }
    console.line("listening on https://" + url_host(options.host) + ":" + std::to_string(port) +
                 ", answers cut after " + std::to_string(*options.cut_answer) + " bytes");
    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    ::shutdown(fd, SHUT_RDWR);  // ends the accept loop
    server.join();
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);

    // Signals are taken by sigwait on the main thread; every thread started later inherits
    // the blocked mask, so none of them is interrupted by SIGINT or SIGTERM.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string cert = options.cert;
    std::string key = options.key;
    if (!options.generate_certs.empty()) {
        std::string error;
        if (!dev_certs::ensure(options.generate_certs, certificate_names(options), error)) {
            std::cerr << "morvane_dev_server: " << error << "\n";
            return 1;
        }
        cert = options.generate_certs + "/" + dev_certs::SERVER_CERT;
        key = options.generate_certs + "/" + dev_certs::SERVER_KEY;
    }

    Recorder recorder;
    if (!recorder.open(options.record)) {
        std::cerr << "morvane_dev_server: cannot open " << options.record << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    Console console;
    FailurePlan failures(options.fail_status, options.fail_count);
    live_state::State state;
    if (options.cut_answer) {
        return serve_cut_answers(options, cert, key, recorder, console, stop_signals);
    }

    bool tls_ok = true;
    httplib::SSLServer https([&](SSL_CTX& ctx) {
        tls_ok = setup_tls(ctx, cert, key, options.client_ca);
        return tls_ok;
    });
    if (!tls_ok || !https.is_valid()) {
        return 1;
    }
    configure(https);

    const auto accept_post = [&](const httplib::Request& req, httplib::Response& res) {
        if (options.max_body && req.body.size() > *options.max_body) {
            // As a back end behind a proxy with a body limit answers; the body is not kept.
            nlohmann::ordered_json record;
            record["time"] = unix_now();
            record["path"] = req.path;
            record["peer"] = req.remote_addr;
            record["body_bytes"] = req.body.size();
            record["status"] = 413;
            recorder.append(record.dump());
            res.status = 413;
            res.set_content("body too large\n", "text/plain");
            return;
        }
        nlohmann::ordered_json body;
        try {
            body = nlohmann::ordered_json::parse(req.body);
        } catch (const nlohmann::json::exception& e) {
            res.status = 400;
            res.set_content(std::string("body is not JSON: ") + e.what() + "\n", "text/plain");
            return;
        }
        const int status = failures.next_status();
        nlohmann::ordered_json record;
        record["time"] = unix_now();
        record["path"] = req.path;
        record["peer"] = req.remote_addr;
        record["body"] = body;
        record["status"] = status;
        recorder.append(record.dump());
        if (status >= 200 && status < 300) {
            state.ingest(req.path, body, unix_now(), req.remote_addr);
        }
        res.status = status;
        res.set_content("{}", "application/json");
    };
    for (const char* suffix : {"/rank_info/", "/group_info/", "/deadlock/"}) {
        https.Post(std::string(AGENT_ROOT) + suffix, accept_post);
    }

    const auto serve_page = [&](httplib::Server& server) {
        server.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(live_state::page(), "text/html; charset=utf-8");
        });
        server.Get(R"(/api(/|/state)?)", [&](const httplib::Request& req, httplib::Response& res) {
            std::string host = options.public_host;
            if (host.empty()) {
                host = live_state::host_of(req.get_header_value("Host"), options.host);
            }
            res.set_header("Cache-Control", "no-store");
            res.set_content(state.to_json(host).dump(), "application/json");
        });
    };
    serve_page(https);

    if (options.verbose) {
        const auto log_request = [&](const char* scheme) {
            return [&console, scheme](const httplib::Request& req, const httplib::Response& res) {
                console.line(std::string(scheme) + " " + req.method + " " + req.path + " -> " +
                             std::to_string(res.status) + " (" + std::to_string(req.body.size()) +
                             " bytes from " + req.remote_addr + ":" +
                             std::to_string(req.remote_port) + ")");
            };
        };
        https.set_logger(log_request("https"));
    }

    const int port = bind_server(https, options.host, options.port);
    if (port <= 0) {
        std::cerr << "morvane_dev_server: cannot listen on " << options.host << ":" << options.port
                  << "\n";
        return 1;
    }

    // The plain HTTP listener serves only the read-only page and API, for a browser that
    // does not trust the throw-away CA; the agent's posts are taken over TLS only.
    std::unique_ptr<httplib::Server> http;
    int http_port = -1;
    if (options.http_port) {
        http = std::make_unique<httplib::Server>();
        configure(*http);
        serve_page(*http);
        if (options.verbose) {
            http->set_logger([&console](const httplib::Request& req, const httplib::Response& res) {
                console.line("http " + req.method + " " + req.path + " -> " +
                             std::to_string(res.status));
            });
        }
        http_port = bind_server(*http, options.host, *options.http_port);
        if (http_port <= 0) {
            std::cerr << "morvane_dev_server: cannot listen on " << options.host << ":"
                      << *options.http_port << "\n";
            return 1;
        }
    }

    std::mutex done_mutex;
    std::condition_variable done_cv;
    int running = http ? 2 : 1;
    const auto run = [&](httplib::Server& server) {
        server.listen_after_bind();
        std::lock_guard<std::mutex> lock(done_mutex);
        --running;
        done_cv.notify_all();
    };
    std::thread https_thread(run, std::ref(https));
    std::thread http_thread;
    if (http) {
        http_thread = std::thread(run, std::ref(*http));
    }

    if (!options.port_file.empty() && !write_port_file(options.port_file, port)) {
        std::cerr << "morvane_dev_server: cannot write " << options.port_file << "\n";
    }
    if (http && !options.http_port_file.empty() &&
        !write_port_file(options.http_port_file, http_port)) {
        std::cerr << "morvane_dev_server: cannot write " << options.http_port_file << "\n";
    }
    console.line("listening on https://" + url_host(options.host) + ":" + std::to_string(port));
    if (http) {
        console.line("live page on http://" + url_host(options.host) + ":" +
                     std::to_string(http_port) + "/");
    }

    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    if (options.verbose) {
        console.line(std::string("stopping on ") + strsignal(signal_number));
    }
    https.stop();
    if (http) {
        http->stop();
    }
    // Idle keep-alive connections hold their worker for up to the keep-alive time-out; the
    // recorded data is complete once the record lock is held, so don't wait for them long.
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(done_mutex);
        finished = done_cv.wait_for(lock, std::chrono::seconds(2), [&] { return running == 0; });
    }
    if (!finished) {
        std::lock_guard<std::mutex> lock(recorder.mutex());
        std::fflush(stdout);
        std::_Exit(0);
    }
    https_thread.join();
    if (http_thread.joinable()) {
        http_thread.join();
    }
    return 0;
}
