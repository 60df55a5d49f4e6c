/*
 * Turns SIGINT, SIGTERM and SIGUSR1 into calls of one handler, made one after another on a
 * dedicated thread. The constructor blocks the signals so that they queue for a signalfd, which
 * loop() polls together with a stop descriptor. The destructor ends the thread before it restores
 * the mask.
 */
#include "core/signal_waiter.h"

#include <poll.h>
#include <sys/signalfd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "core/log.h"

SignalWaiter::SignalWaiter(std::function<void(int)> handler) : handler_(std::move(handler)) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGUSR1);
    // The mask is per thread and inherited at creation: threads started earlier keep theirs and
    // could still take these signals.
    pthread_sigmask(SIG_BLOCK, &mask, &previous_mask_);
    signal_fd_.reset(::signalfd(-1, &mask, SFD_CLOEXEC));
    if (!signal_fd_) {
        int error_number = errno;
        pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
        throw std::system_error(error_number, std::generic_category(), "signal handling");
    }
    try {
        thread_.emplace(
            "signal handling", [this](int stop_fd) { loop(stop_fd); },
            [](const Error& error) { LOG_ERROR("The thread ended early: {}", error.text); });
    } catch (...) {
        // A throwing constructor runs no destructor, so the mask is restored here.
        pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
        throw;
    }
}

SignalWaiter::~SignalWaiter() {
    thread_.reset();
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void SignalWaiter::loop(int stop_fd) {
    while (true) {
        std::array<pollfd, 2> fds{{{signal_fd_.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        // Stop is checked first: a signal that is ready in the same round is not handled.
        if (fds[1].revents != 0) {
            return;
        }
        signalfd_siginfo info{};
        if (::read(signal_fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            try {
                handler_(static_cast<int>(info.ssi_signo));
            } catch (...) {
                // The handler only logs and kills; nothing it throws may end the process.
            }
        }
    }
}
