// The threads that work on past the call that started them, each using what its owner holds.
// They run detached; the owner's end asks their waits to stop and waits until every one has
// returned, so none is left using what has gone. The program never ends the owner: there, its
// workers end with the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace base {

class Workers {
  public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { stop_and_wait(); }

    // Runs work on a new thread of the default stack size and returns at once. A thread that
    // cannot be started throws, as std::thread does.
    template <class Work>
    void start(Work work) {
        enter();
        try {
            std::thread([this, work = std::optional<Work>(std::move(work))]() mutable {
                (*work)();
                // What the work holds goes before its owner may.
                work.reset();
                leave();
            }).detach();
        } catch (...) {
            leave();
            throw;
        }
    }

    // Waits for the duration; returns false, early, once a stop has been asked.
    bool sleep_for(std::chrono::milliseconds duration);
    // Waits until a stop is asked.
    void wait_for_stop();
    // Asks every wait above to end, then waits until every worker has returned. Workers that
    // start meanwhile are waited for too.
    void stop_and_wait();

  private:
    void enter();
    void leave();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t running_ = 0;
    bool stopping_ = false;
};

}  // namespace base
