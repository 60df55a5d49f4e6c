// The development back end (morvane_dev_server) as a child of a test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

// A file that cannot be opened gives an empty string, which the constructor's polling relies on
// until the port file exists.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Owns one child process: the constructor returns only once the port is known, and the destructor
// ends the child. Copying is disabled, as two owners would both signal and wait for the same pid.
class DevServer {
  public:
    // Serves on host with a CA and certificates generated into (or reused from) cert_dir;
    // extra_args go on the command line as they are.
    DevServer(const std::string& work_dir, const std::string& cert_dir,
              std::vector<std::string> extra_args = {}, const std::string& host = "127.0.0.1")
        : record_(work_dir + "/record.jsonl"), port_file_(work_dir + "/port") {
        // The port is requested as 0 and the actual number read back from the port file.
        std::vector<std::string> args = {
            DEV_SERVER_PATH, "--host",   host,    "--port",           "0",     "--port-file",
            port_file_,      "--record", record_, "--generate-certs", cert_dir};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<char*> argv;
        // argv points into the strings of args, which must stay unchanged until the spawn.
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, DEV_SERVER_PATH, nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start the development back end");
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = read_file(port_file_);
            // The final newline marks a complete number: "4711" may still be half written, while
            // "4711\n" is accepted.
            if (!text.empty() && text.back() == '\n') {
                port_ = std::stoi(text);
                return;
            }
            int status = 0;
            // With WNOHANG this is 0 while the child runs. Once it matches, the child is
            // collected, so pid_ is cleared to keep stop() from signalling a pid that may be
            // reused.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A constructor that throws runs no destructor, so the child is ended here.
        stop();
        throw std::runtime_error("the development back end did not start on " + host);
    }
    ~DevServer() { stop(); }
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    int port() const { return port_; }

    // The recorded posts, one JSON object per line ({"time", "path", "body", ...}).
    std::vector<nlohmann::ordered_json> records() const {
        // The file is read anew on each call; a missing or empty one gives no records, and a line
        // that is not valid JSON throws.
        std::vector<nlohmann::ordered_json> result;
        std::istringstream lines(read_file(record_));
        for (std::string line; std::getline(lines, line);) {
            result.push_back(nlohmann::ordered_json::parse(line));
        }
        return result;
    }

    // May be called before the destructor, as a second call finds pid_ at -1 and does nothing. It
    // blocks until the child has ended.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    std::string record_;
    std::string port_file_;
    pid_t pid_ = -1;
    int port_ = 0;
};
