#include "stand_in.h"

namespace stand_in {

namespace {

std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

void add_pages(httplib::Server& server, const Options& options) {
    if (!options.unclaimed) server.set_default_headers({{"x-tovrane-server", "claimed"}});

    std::string home =
        "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
        "<meta name=\"tovrane-token\" content=\"stand-in\">\n"
        "<title>Tovrane OS</title></head>\n<body><h1>Tovrane OS</h1>\n"
        "<p>The stand-in server for " +
        html_escape(options.data) + ".</p>\n</body></html>\n";
    server.Get("/", [home](const httplib::Request&, httplib::Response& response) {
        response.set_content(home, "text/html; charset=utf-8");
    });
    server.Get("/healthz", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("ok\n", "text/plain");
    });
}

}  // namespace stand_in
