// The stand-in for the server program: the contract the app relies on, and flags that make it
// misbehave for tests.
#pragma once

#include <httplib.h>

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

// Installs the pages: GET / with the marker, /healthz.
void add_pages(httplib::Server& server, const Options& options);

}  // namespace stand_in
