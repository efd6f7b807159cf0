// The two schemes: the app's own pages from the embedded assets, and the page bridge's calls.
#include <fmt/format.h>
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <atomic>

#include "platform/assets.h"
#include "platform/bridge.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/gtk_window.h"

namespace platform::gtk {

namespace {

// Every command takes a few short texts. A larger body is refused before it is read whole: it is
// parsed on the main thread, where megabytes would hold the window.
constexpr std::size_t kMaxCallBody = 64 * 1024;

void respond(WebKitURISchemeRequest* request, unsigned status, const std::string& content_type,
             std::string body, const std::vector<std::pair<std::string, std::string>>& headers) {
    auto* bytes = g_bytes_new(body.data(), body.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    auto* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
        // Headers of our own replace the engine's, the type included.
        soup_message_headers_append(soup_headers, "Content-Type", content_type.c_str());
    }
    for (const auto& [name, value] : headers) {
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    }
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// "scheme://host[:port]" of a URL, built for any scheme: the app's own scheme is not special,
// so the URL Standard gives its pages an opaque origin, yet the engine names them this way.
std::string origin_text(const base::Url& url) {
    std::string text = url.scheme + "://" + url.hostname();
    if (url.port) text += ":" + std::to_string(*url.port);
    return text;
}

// The calls of the app's own pages, nearly all of them, are told by their origin's text alone:
// the permission check asks no more of such a page than its scheme and host.
const std::string& app_origin() {
    static const std::string text = std::string(kAppScheme) + "://" + std::string(kAppHost);
    return text;
}

const base::Url& app_page() {
    static const base::Url url = *base::parse_url(app_origin() + "/");
    return url;
}

std::string read_body(WebKitURISchemeRequest* request, bool& too_large) {
    std::string body;
    too_large = false;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return body;
    char buffer[16384];
    for (;;) {
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        if (body.size() + static_cast<std::size_t>(n) > kMaxCallBody) {
            too_large = true;
            break;
        }
        body.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(stream);
    return body;
}

// Answers a page call once, from any thread; a call dropped without an answer is rejected
// rather than left hanging in the page. The request's reference goes with the answer, so the
// request is released on the main thread even when the last owner is a worker.
class Responder {
  public:
    Responder(GtkShell& shell, WebKitURISchemeRequest* request, std::string origin,
              std::string command)
        : shell_(shell),
          request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
          origin_(std::move(origin)),
          command_(std::move(command)) {}
    ~Responder() {
        if (!answered_) reject(fmt::format("Command {} was not answered", command_));
    }

    void reject(const std::string& text) { answer(std::unexpected(answer_text(text))); }

    // The JSON text goes to the page as it is; at once when already on the main thread.
    void answer(std::expected<std::string, std::string> text) {
        if (answered_.exchange(true)) return;
        shell_.call_answered();
        bool ok = text.has_value();
        std::string body = ok ? std::move(*text) : std::move(text.error());
        auto send = [request = request_, origin = origin_, ok, body = std::move(body)] {
            respond(request, ok ? 200 : 400, "application/json", body,
                    {{"Access-Control-Allow-Origin", origin}, {"Cache-Control", "no-store"}});
            g_object_unref(request);
        };
        if (shell_.main_thread().here()) {
            send();
        } else {
            shell_.main_thread().post(std::move(send));
        }
    }

  private:
    GtkShell& shell_;
    WebKitURISchemeRequest* request_;
    std::string origin_;
    std::string command_;
    std::atomic<bool> answered_{false};
};

}  // namespace

bool GtkShell::call_waits() {
    if (++calls_waiting_ <= kMaxCallsWaiting) return true;
    --calls_waiting_;
    return false;
}

void GtkShell::serve_app_page(WebKitURISchemeRequest* request) {
    auto url = base::parse_url(webkit_uri_scheme_request_get_uri(request));
    const Asset* asset = nullptr;
    if (url && url->hostname() == kAppHost) {
        asset = find_asset(config_.assets, webkit_uri_scheme_request_get_path(request));
    }
    if (asset == nullptr) {
        respond(request, 404, "text/plain", "not found", {});
        return;
    }
    auto content = decode_asset(*asset);
    if (!content) {
        respond(request, 500, "text/plain", content.error(), {});
        return;
    }
    respond(request, 200, std::string(asset->content_type), std::move(*content),
            {{"Content-Security-Policy", policy_}, {"X-Content-Type-Options", "nosniff"}});
}

void GtkShell::serve_page_call(WebKitURISchemeRequest* request) {
    auto* headers = webkit_uri_scheme_request_get_http_headers(request);
    auto header = [&](const char* name) -> std::optional<std::string> {
        const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    auto origin = header("Origin");
    std::string allow_origin = origin && *origin != "null" ? *origin : "";
    std::vector<std::pair<std::string, std::string>> cors;
    if (!allow_origin.empty()) cors.push_back({"Access-Control-Allow-Origin", allow_origin});

    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method != nullptr && std::string_view(method) == "OPTIONS") {
        // The preflight lets the call through to the checks below, which decide.
        cors.push_back({"Access-Control-Allow-Methods", "POST"});
        cors.push_back(
            {"Access-Control-Allow-Headers", "Content-Type, " + std::string(kInvokeKeyHeader)});
        respond(request, 204, "", "", cors);
        return;
    }

    gchar* unescaped = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
    std::string command = unescaped != nullptr && unescaped[0] == '/' ? unescaped + 1 : "";
    g_free(unescaped);
    auto refuse = [&](const std::string& text) {
        respond(request, 403, "application/json", answer_text(text), cors);
    };
    auto not_allowed = [&] { return fmt::format("Command {} not allowed by ACL", command); };

    auto key = header(std::string(kInvokeKeyHeader).c_str());
    if (!key || !invoke_key_matches(*key, invoke_key_)) {
        return refuse(not_allowed());
    }
    auto window = window_for(webkit_uri_scheme_request_get_web_view(request));
    if (!window || allow_origin.empty() || method == nullptr ||
        std::string_view(method) != "POST") {
        return refuse(not_allowed());
    }
    std::optional<base::Url> caller;
    if (allow_origin != app_origin()) {
        caller = base::parse_url(allow_origin);
        if (!caller) return refuse(not_allowed());
        // The main frame's URL when the call came from its origin, else the origin alone.
        const char* main_uri = webkit_web_view_get_uri(window->view());
        if (auto main = main_uri ? base::parse_url(main_uri) : std::nullopt;
            main && origin_text(*main) == allow_origin) {
            caller = std::move(main);
        }
    }
    const base::Url& page = caller ? *caller : app_page();
    if (auto allowed = acl_.check(command, window->label(), page); !allowed) {
        return refuse(allowed.error());
    }

    bool too_large = false;
    std::string body = read_body(request, too_large);
    if (too_large) return refuse(fmt::format("Command {} arguments are too large", command));
    nlohmann::json args = nlohmann::json::parse(body, nullptr, false);
    if (args.is_discarded()) {
        args = nlohmann::json::binary(std::vector<std::uint8_t>(body.begin(), body.end()));
    }

    if (!call_waits()) {
        return refuse(fmt::format("Command {} refused: too many calls are waiting", command));
    }
    auto responder = std::make_shared<Responder>(*this, request, allow_origin, command);
    PageCall call{command, std::move(args), window,
                  [responder](std::expected<std::string, std::string> text) {
                      responder->answer(std::move(text));
                  }};
    if (!hooks_.dispatch || !hooks_.dispatch(call)) {
        responder->reject(fmt::format("Command {} not found", command));
    }
}

}  // namespace platform::gtk
