// A thread of the library's own (the runtime's, the start's watch): it takes no signals, which
// are the program's, for its own threads; its owner ends it by raising a flag under the mutex
// that the thread waits on.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace ostrel {

class LibraryThread {
  public:
    LibraryThread() = default;
    LibraryThread(const LibraryThread&) = delete;
    LibraryThread& operator=(const LibraryThread&) = delete;
    ~LibraryThread() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Runs `body` on the thread; without a thread when none can be made.
    template <typename Body>
    void start(Body&& body) {
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            thread_ = std::thread(std::forward<Body>(body));
        } catch (...) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    // Raises `flag` under `mutex`, wakes the thread and waits for its end.
    void stop(std::mutex& mutex, std::condition_variable& wake, bool& flag) {
        {
            std::lock_guard lock(mutex);
            flag = true;
        }
        wake.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::thread thread_;
};

}  // namespace ostrel
