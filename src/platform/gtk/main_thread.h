// Carrying work onto the GTK main thread from any other thread, and waiting for it.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace platform::gtk {

class MainThread {
  public:
    // Call on the thread that will run the loop.
    void bind() { id_ = std::this_thread::get_id(); }
    bool here() const { return std::this_thread::get_id() == id_; }

    // Runs fn on the main thread and waits; inline when already there. Once the loop has ended,
    // work from other threads is dropped so a waiting thread never hangs on a loop that is gone.
    void run(std::function<void()> fn);
    // Queues fn for the main loop without waiting.
    void post(std::function<void()> fn);
    // The loop is over: release every waiter whose work has not run.
    void end();

  private:
    struct Task {
        std::function<void()> fn;
        std::promise<void> done;
    };
    static int dispatch(void* data);

    std::thread::id id_;
    std::mutex mutex_;
    bool ended_ = false;
    std::set<std::shared_ptr<Task>> pending_;
};

}  // namespace platform::gtk
