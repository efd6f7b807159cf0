#include "base/workers.h"

namespace base {

bool Workers::sleep_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [this] { return stopping_; });
}

void Workers::wait_for_stop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopping_; });
}

void Workers::stop_and_wait() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return running_ == 0; });
}

void Workers::enter() {
    std::lock_guard lock(mutex_);
    ++running_;
}

void Workers::leave() {
    // Notified under the lock: once the waiter may see the count, this thread no longer
    // touches the condition.
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
}

}  // namespace base
