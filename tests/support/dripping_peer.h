// A peer on 127.0.0.1 that accepts one connection, sends what it is given at once, then one more
// byte at every interval and never closes by itself: the slow peer a probe must not wait for.
// It stops when the probe closes the connection, or at the latest after `give_up`.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace test_support {

class DrippingPeer {
  public:
    explicit DrippingPeer(std::string first = {},
                          std::chrono::milliseconds interval = std::chrono::milliseconds(300),
                          std::chrono::seconds give_up = std::chrono::seconds(40))
        : first_(std::move(first)), interval_(interval), give_up_(give_up) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DrippingPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Waits for the peer to end: true when the probe closed the connection first.
    bool closed_by_probe() {
        if (thread_.joinable()) thread_.join();
        return closed_by_probe_;
    }

  private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        int fd = -1;
        auto end = std::chrono::steady_clock::now() + give_up_;
        while (fd < 0 && !stop_ && std::chrono::steady_clock::now() < end) {
            if (::poll(&p, 1, 100) == 1) fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0) return;
        bool open = first_.empty() || ::send(fd, first_.data(), first_.size(), MSG_NOSIGNAL) > 0;
        while (open && !stop_ && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(interval_);
            // The request is read and dropped; a probe that has gone reads as the end.
            pollfd in{fd, POLLIN, 0};
            char request[512];
            if (::poll(&in, 1, 0) == 1 && ::recv(fd, request, sizeof request, MSG_DONTWAIT) == 0)
                break;
            open = ::send(fd, " ", 1, MSG_NOSIGNAL) == 1;
        }
        closed_by_probe_ = !stop_ && std::chrono::steady_clock::now() < end;
        ::close(fd);
    }

    std::string first_;
    std::chrono::milliseconds interval_;
    std::chrono::seconds give_up_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    bool closed_by_probe_ = false;
    std::thread thread_;
};

}  // namespace test_support
