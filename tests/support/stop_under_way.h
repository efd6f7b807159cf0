// The `server` lock held on a thread of its own, as a stop of a server slow to end holds it for
// up to its whole grace; released when the test says so, or at the end of the scope.
#pragma once

#include <future>
#include <thread>

#include "app.h"

namespace test_support {

class StopUnderWay {
  public:
    explicit StopUnderWay(App& app) {
        auto held = holding_.get_future();
        thread_ = std::thread([this, &app, released = release_.get_future()] {
            app.state.server.with([&](auto&) {
                holding_.set_value();
                released.wait();
            });
        });
        held.wait();
    }
    ~StopUnderWay() { end(); }
    StopUnderWay(const StopUnderWay&) = delete;
    StopUnderWay& operator=(const StopUnderWay&) = delete;

    void end() {
        if (!thread_.joinable()) return;
        release_.set_value();
        thread_.join();
    }

  private:
    std::promise<void> holding_, release_;
    std::thread thread_;
};

}  // namespace test_support
