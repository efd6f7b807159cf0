// A loopback HTTPS server for update feeds and archives, with a certificate authority made at
// test time; a test trusts it by pointing SSL_CERT_FILE at `ca`. Header-only: only the programs
// that link cpp-httplib include it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/updater_test_util.h"

namespace test_support {

// A certificate authority and a certificate for 127.0.0.1 signed by it; and a second authority
// that vouches for nothing here.
struct Certificates {
    TempFolder dir;
    std::filesystem::path ca, cert, key, other_ca;

    Certificates() {
        using updater_test::quote;
        ca = dir.path() / "ca.pem";
        cert = dir.path() / "server.pem";
        key = dir.path() / "server.key";
        other_ca = dir.path() / "other-ca.pem";
        const std::string d = quote(dir.path().string());
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        const std::string ca_ext =
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign ";
        for (const std::string& command : {
                 "openssl req -x509 " + ec + ca_ext + "-days 2 -subj /CN=Updater-Test-CA -keyout " +
                     d + "/ca.key -out " + d + "/ca.pem",
                 "openssl req -x509 " + ec + ca_ext + "-days 2 -subj /CN=Other-CA -keyout " + d +
                     "/other-ca.key -out " + d + "/other-ca.pem",
                 "openssl req " + ec + "-subj /CN=127.0.0.1 -keyout " + d + "/server.key -out " +
                     d + "/server.csr",
                 "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > " + d +
                     "/ext && openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d +
                     "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -extfile " + d +
                     "/ext -out " + d + "/server.pem",
             }) {
            std::string out;
            EXPECT_EQ(updater_test::shell(command, &out), 0) << command << "\n" << out;
        }
    }
};

// Serves every GET through `handler` on 127.0.0.1 at a free port until stopped or destroyed.
class HttpsServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    HttpsServer(const Certificates& certificates, Handler handler)
        : server_(certificates.cert.c_str(), certificates.key.c_str()) {
        server_.Get(".*", std::move(handler));
        port_ = server_.bind_to_any_port("127.0.0.1");
        EXPECT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(server_.is_running());
    }
    ~HttpsServer() { stop(); }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace test_support
