#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

#include "stand_in.h"

namespace stand_in {

namespace {

// Escapes the four characters that could end the element text @DATA@ lands in, so "a<b" becomes
// "a&lt;b". Every other byte is copied unchanged.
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

// Takes the text by value and returns the changed copy. Each search resumes after the inserted
// value, so a value that holds the marker is not expanded again: replacing "@A@" with "x" turns
// "@A@@A@" into "xx".
std::string replace_all(std::string text, const std::string& marker, const std::string& value) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        text.replace(at, marker.size(), value);
        at += value.size();
    }
    return text;
}

// Every call the page makes is written to the record with what it answered, so a test reads
// what the page really saw. A test queues actions at POST /act?do=<name>; the page polls for
// them and runs them as its buttons would.
constexpr const char* kHome = R"html(<!doctype html>
<html><head><meta charset="utf-8">
<meta name="tovrane-token" content="stand-in">
<title>Tovrane OS</title>
<style>
  body { font: 15px/1.5 system-ui, sans-serif; margin: 2em; color: #1d1d1f; }
  nav a, button { margin-right: .6em; }
  section { margin: 1.2em 0; }
  .view { padding: .8em 1em; background: #eef3ff; border-radius: 8px; }
  iframe { width: 28em; height: 5em; border: 1px solid #ccc; }
</style></head>
<body>
<h1>Tovrane OS</h1>
<p>The stand-in server for @DATA@.</p>
<nav><a href="#/">Home</a><a href="#/today">Today</a><a href="#/attention">Needs attention</a></nav>
<section class="view" id="view">Home</section>
<section>
  <button id="notify">Send a notification</button>
  <button id="print">Print</button>
  <button id="window-print">window.print()</button>
  <button id="status">Call status</button>
  <p id="result"></p>
</section>
<section>
  <a id="download" href="/files/report.pdf">Download report.pdf</a> &middot;
  <a id="outside" href="https://example.org/">An outside link</a> &middot;
  <a id="new-window" href="https://example.org/new" target="_blank">A new-window link</a>
</section>
<section id="frames">
  <p>Frames of other origins get no desktop API. The app keeps a frame from another server out
  of its window and opens its address in your browser instead:
  <button id="frame">Load a frame from another server</button></p>
  <iframe id="data-frame" src="data:text/html,@DATAFRAME@"></iframe>
</section>
<script>
(() => {
  const record = (entry) => fetch('/record', {
    method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(entry),
  }).catch(() => {});
  const text = (e) => (e && e.message) ? String(e.message) : String(e);
  const outcome = (action, run) => {
    let promise;
    try { promise = Promise.resolve(run()); } catch (e) { promise = Promise.reject(e); }
    const shown = document.getElementById('result');
    return promise.then(
      (value) => {
        shown.textContent = action + ': done';
        return record({event: 'call', action, ok: true, value: value === undefined ? null : value});
      },
      (error) => {
        shown.textContent = action + ': refused: ' + text(error);
        return record({event: 'call', action, ok: false, error: text(error)});
      });
  };
  const views = {'#/today': 'Today', '#/attention': 'Needs attention'};
  const show = () => {
    document.getElementById('view').textContent = views[location.hash] || 'Home';
    record({event: 'view', hash: location.hash});
  };
  const actions = {
    notify: () => outcome('notify',
      () => tovraneDesktop.notify('Stand-in server', 'A notification from the server page')),
    print: () => outcome('print', () => tovraneDesktop.print()),
    window_print: () => outcome('window_print', () => window.print()),
    status: () => outcome('status', () => window.__pageBridge.invoke('status', {})),
    download: () => document.getElementById('download').click(),
    outside: () => document.getElementById('outside').click(),
    new_window: () => document.getElementById('new-window').click(),
    frame: () => {
      const frame = document.createElement('iframe');
      frame.src = '@FRAME@/frame';
      document.getElementById('frames').append(frame);
    },
    today: () => { location.hash = '#/today'; },
    attention: () => { location.hash = '#/attention'; },
    back: () => history.back(),
  };
  for (const [id, action] of [['notify', 'notify'], ['print', 'print'],
      ['window-print', 'window_print'], ['status', 'status'], ['frame', 'frame']]) {
    document.getElementById(id).addEventListener('click', actions[action]);
  }
  document.getElementById('download').setAttribute('download', 'report.pdf');
  window.addEventListener('hashchange', show);
  window.addEventListener('message', (event) => {
    if (event.data && event.data.event === 'frame') record(event.data);
  });
  const poll = () => fetch('/next-action').then((r) => r.status === 200 ? r.text() : '')
    .then((name) => { if (actions[name]) actions[name](); }, () => {})
    .finally(() => setTimeout(poll, 200));
  record({event: 'load', href: location.href, api: typeof window.tovraneDesktop,
          bridge: typeof window.__pageBridge, print_replaced: !/native code/.test(String(window.print))});
  show();
  poll();
})();
</script>
</body></html>
)html";

// What a frame may do: it has no bridge and no API, and a call of its own is refused.
constexpr const char* kFrameScript = R"js(
(() => {
  const report = (entry) => {
    entry.event = 'frame';
    entry.origin = String(location.origin);
    entry.bridge = typeof window.__pageBridge;
    entry.api = typeof window.tovraneDesktop;
    @SEND@
  };
  fetch('ipc://localhost/notify', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                   body: JSON.stringify({title: 'frame', body: 'frame'})})
    .then((r) => r.text().then((t) => report({ipc: r.ok ? 'answered' : 'refused', answer: t})),
          (e) => report({ipc: 'refused', answer: String(e && e.message || e)}));
})();
)js";

// Keeps letters, digits and - _ . ~ and writes every other byte as %XX in upper-case hex, so the
// whole frame HTML can sit inside the data: URL in a quoted src attribute. Iterating as unsigned
// char keeps std::isalnum defined for bytes above 127, and multi-byte UTF-8 is encoded one byte at
// a time.
std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble first, then the low one: '<' is 0x3C, which gives 3 and C and so "%3C".
            // A space gives "%20".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

Demo::Demo(const Options& options)
    : record_path_(std::filesystem::path(options.data) / "stand-in-record.jsonl") {}

// The server answers on several threads, and the mutex keeps lines from interleaving. Reopening in
// append mode on each call and flushing lets a test read the line as soon as the request is
// answered. If the file cannot be opened, the line is not written and nothing is reported.
void Demo::record(const std::string& json_line) {
    std::lock_guard lock(mutex_);
    std::ofstream out(record_path_, std::ios::app);
    out << json_line << "\n" << std::flush;
}

// A first-in, first-out queue that shares the record's mutex. Any string is queued, including an
// empty one.
void Demo::queue_action(const std::string& action) {
    std::lock_guard lock(mutex_);
    actions_.push_back(action);
}

// Hands out the oldest queued action once. An empty queue gives nullopt, which /next-action
// answers with 204.
std::optional<std::string> Demo::next_action() {
    std::lock_guard lock(mutex_);
    if (actions_.empty()) return std::nullopt;
    auto action = actions_.front();
    actions_.pop_front();
    return action;
}

// Parsing with exceptions off turns a malformed body into a value that is not an object, so
// malformed JSON, arrays and bare strings all get 400 and are not recorded.
void add_record(httplib::Server& server, Demo& demo) {
    server.Post("/record", [&demo](const httplib::Request& request, httplib::Response& response) {
        auto entry = nlohmann::json::parse(request.body, nullptr, false);
        if (!entry.is_object()) {
            response.status = 400;
            return;
        }
        // Indent -1 writes the entry on a single line, which keeps the file one object per line.
        // The replace handler substitutes invalid UTF-8 instead of throwing while dumping.
        demo.record(entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        response.set_header("Access-Control-Allow-Origin", "*");
        response.status = 204;
    });
}

void add_pages(httplib::Server& server, const Options& options, Demo& demo) {
    // Default headers go on every response of this server, including /healthz and the download.
    if (!options.unclaimed) server.set_default_headers({{"x-tovrane-server", "claimed"}});

    // A data: frame has an opaque origin and cannot reach this server's /record, so it sends its
    // report to the parent. The home page's message listener records only messages with event
    // "frame".
    std::string data_frame =
        "<!doctype html><meta charset=utf-8><p>A data: frame</p><script>" +
        replace_all(kFrameScript, "@SEND@", "parent.postMessage(entry, '*');") + "</script>";
    std::string home = replace_all(kHome, "@DATA@", html_escape(options.data));
    home = replace_all(home, "@FRAME@", demo.frame_origin);
    // The data frame is encoded last, so its markup has already passed through percent_encode and
    // no '@' from it remains for a later replacement.
    home = replace_all(home, "@DATAFRAME@", percent_encode(data_frame));

    // The lambda holds its own copy of the finished page, so each request sends the same prebuilt
    // text.
    server.Get("/", [home](const httplib::Request&, httplib::Response& response) {
        response.set_content(home, "text/html; charset=utf-8");
    });
    // The start page's reachability request comes here; the record shows it came.
    server.Get("/healthz", [&demo](const httplib::Request& request, httplib::Response& response) {
        // An absent Origin header is recorded as an empty string.
        nlohmann::json entry = {{"event", "healthz"},
                                {"origin", request.get_header_value("Origin")}};
        demo.record(entry.dump());
        response.set_content("ok\n", "text/plain");
    });
    server.Get("/files/report.pdf", [](const httplib::Request&, httplib::Response& response) {
        // The attachment disposition makes the response a download rather than a page, which is
        // what the home page's download action exercises.
        response.set_header("Content-Disposition", "attachment; filename=\"report.pdf\"");
        response.set_content("%PDF-1.4\n% a stand-in report\n%%EOF\n", "application/pdf");
    });
    server.Get("/next-action", [&demo](const httplib::Request&, httplib::Response& response) {
        // no-store keeps each 200 ms poll from being answered out of a cache. A 204 reaches the
        // page as a non-200 status, which it reads as no action.
        response.set_header("Cache-Control", "no-store");
        if (auto action = demo.next_action()) {
            response.set_content(*action, "text/plain");
        } else {
            response.status = 204;
        }
    });
    server.Post("/act", [&demo](const httplib::Request& request, httplib::Response& response) {
        // A missing do parameter queues an empty name. The page ignores it, because only names in
        // its actions table are run.
        demo.queue_action(request.get_param_value("do"));
        response.status = 204;
    });
    add_record(server, demo);
}

void add_frame_pages(httplib::Server& server, Demo& demo) {
    // This frame reports with a plain fetch to its own origin's /record. The body is sent without
    // a JSON content type, and add_record parses it regardless.
    std::string frame =
        "<!doctype html><meta charset=utf-8><p>A frame of another origin</p>"
        "<script>" +
        replace_all(kFrameScript, "@SEND@",
                    "fetch('/record', {method: 'POST', body: JSON.stringify(entry)});") +
        "</script>";
    server.Get("/frame", [frame](const httplib::Request&, httplib::Response& response) {
        response.set_content(frame, "text/html; charset=utf-8");
    });
    // Registers /record on the second server too, so the frame's report lands in the same record
    // file as the pages' reports.
    add_record(server, demo);
}

}  // namespace stand_in
