// An HTTPS update feed for tests: canned replies by path, a log of what was asked, and a path
// that never answers until released. Header-only, like https_server.h.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/https_server.h"

namespace test_support {

struct SeenRequest {
    std::string path;
    std::string target;  // the path with its query
    httplib::Headers headers;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// Answers from `serve`, `on` and `drip`; any other path is a 404, except /stalled, which holds
// the request (up to 30 s) until stop() so clients can run into their time-outs.
class FeedServer {
  public:
    explicit FeedServer(const Certificates& certificates)
        : server_(certificates, [this](const httplib::Request& req, httplib::Response& res) {
              handle(req, res);
          }) {}
    ~FeedServer() { stop(); }
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    void serve(const std::string& path, int status, std::string body = "") {
        std::lock_guard lock(mutex_);
        replies_[path] = {status, std::move(body)};
    }
    // For replies a status and a body cannot describe.
    void on(const std::string& path, HttpsServer::Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_[path] = std::move(handler);
    }

    // A body that comes `bytes` at a time every `every`, and never ends (until stop(), or for a
    // minute), for clients to run into their download limits.
    void drip(const std::string& path, std::size_t bytes, std::chrono::milliseconds every) {
        on(path, [this, bytes, every](const httplib::Request&, httplib::Response& res) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            res.set_chunked_content_provider(
                "application/octet-stream",
                [this, bytes, every, until](std::size_t, httplib::DataSink& sink) {
                    if (release_stalled_ || std::chrono::steady_clock::now() > until) {
                        sink.done();
                        return true;
                    }
                    std::this_thread::sleep_for(every);
                    const std::string chunk(bytes, 'x');
                    return sink.write(chunk.data(), chunk.size());
                });
        });
    }

    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r.path);
        return out;
    }

    // Releases a held request first, or stopping would wait for it.
    void stop() {
        release_stalled_ = true;
        server_.stop();
    }
    int port() const { return server_.port(); }
    std::string base() const { return server_.base(); }

  private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        requests_.push_back({req.path, req.target, req.headers});
        if (auto it = handlers_.find(req.path); it != handlers_.end()) {
            auto handler = it->second;
            lock.unlock();
            handler(req, res);
            return;
        }
        if (req.path == "/stalled") {
            lock.unlock();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!release_stalled_ && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            res.status = 204;
            return;
        }
        auto it = replies_.find(req.path);
        if (it == replies_.end()) {
            res.status = 404;
            return;
        }
        res.status = it->second.first;
        res.body = it->second.second;
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> replies_;
    std::map<std::string, HttpsServer::Handler> handlers_;
    std::vector<SeenRequest> requests_;
    std::atomic<bool> release_stalled_ = false;
    HttpsServer server_;  // last: it calls handle() on its own thread, so it goes first
};

}  // namespace test_support
