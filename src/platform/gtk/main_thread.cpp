/*
 * Carries work onto the default GLib main context. run either runs inline on the bound thread, or
 * records a task in pending_, hands it to dispatch and waits on its promise. dispatch runs a task
 * only if it can still remove it from pending_, while end releases every pending waiter, so each
 * promise is settled once. post queues work without waiting.
 */
#include "platform/gtk/main_thread.h"

#include <glib.h>

namespace platform::gtk {

namespace {

struct Posted {
    std::function<void()> fn;
};

int run_posted(void* data) {
    // Owning the Posted here frees it after fn runs, and the source is removed.
    std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
    posted->fn();
    return G_SOURCE_REMOVE;
}

}  // namespace

void MainThread::run(std::function<void()> fn) {
    if (here()) {
        fn();
        return;
    }
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    auto done = task->done.get_future();
    {
        std::lock_guard lock(mutex_);
        // Once the loop has ended, the work is dropped and the caller returns at once.
        if (ended_) return;
        pending_.insert(task);
    }
    auto* ref = new std::pair<MainThread*, std::shared_ptr<Task>>(this, task);
    g_main_context_invoke(nullptr, &MainThread::dispatch, ref);
    done.wait();
}

int MainThread::dispatch(void* data) {
    std::unique_ptr<std::pair<MainThread*, std::shared_ptr<Task>>> ref(
        static_cast<std::pair<MainThread*, std::shared_ptr<Task>>*>(data));
    auto& [self, task] = *ref;
    {
        std::lock_guard lock(self->mutex_);
        // Zero means end already released this waiter, so running it would set the promise a
        // second time.
        if (self->pending_.erase(task) == 0) return G_SOURCE_REMOVE;
    }
    task->fn();
    task->done.set_value();
    return G_SOURCE_REMOVE;
}

void MainThread::post(std::function<void()> fn) {
    g_idle_add(run_posted, new Posted{std::move(fn)});
}

void MainThread::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (const auto& task : pending_) task->done.set_value();
    pending_.clear();
}

}  // namespace platform::gtk
