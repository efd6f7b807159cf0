// The stand-in for the server program: the contract the app relies on, flags that make it
// misbehave for tests, and demo pages that exercise the desktop features.
#pragma once

#include <httplib.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace stand_in {

struct Options {
    std::string data;              // --data <folder>
    int port = 0;                  // --port <n>; 0 lets the system choose
    long parent_pid = 0;           // --parent-pid <pid>; 0 watches nobody
    bool unclaimed = false;        // --unclaimed: answer without the claimed header
    int announce_delay_ms = 0;     // --announce-delay-ms <n>: announce pid and ppid, the url later
    bool announce_https = false;   // --announce-https: announce an https url
    bool never_answer = false;     // --never-answer: listen, never accept
    bool ignore_sigterm = false;   // --ignore-sigterm
    std::optional<int> exit_code;  // --exit-code <n>: exit with it once the lock is taken
};

// What the demo pages share: the record of what they saw, the actions a test has queued for
// them, and the origin their cross-origin frame comes from.
class Demo {
  public:
    explicit Demo(const Options& options);

    // <data>/stand-in-record.jsonl: one JSON object per line, appended whole.
    std::filesystem::path record_path() const { return record_path_; }
    void record(const std::string& json_line);

    void queue_action(const std::string& action);
    std::optional<std::string> next_action();

    std::string frame_origin;  // "http://localhost:<port>", another origin than the pages'

  private:
    std::filesystem::path record_path_;
    std::mutex mutex_;
    std::deque<std::string> actions_;
};

// GET / with the marker and the demo, /healthz, the download, the record and the action queue.
void add_pages(httplib::Server& server, const Options& options, Demo& demo);

// The second origin: the frame page, which reports what it may do to its own /record.
void add_frame_pages(httplib::Server& server, Demo& demo);

}  // namespace stand_in
