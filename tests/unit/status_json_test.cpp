/*
 * Checks that shell::status_json writes each ServerStatus variant as compact JSON, with state
 * first and the variant's fields after it in declaration order. It escapes only what JSON requires
 * and passes non-ASCII bytes through unchanged. Every result must also be accepted by
 * nlohmann::json::accept, and a Ready URL keeps its trailing slash.
 */
#include "shell/status_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace supervisor;

struct Case {
    const char* name;
    ServerStatus status;
    std::string json;
};

TEST(StatusJson, WritesEachVariantCompactInFieldOrderWithMinimalEscapes) {
    const Case cases[] = {
        {"initial", Starting{}, R"({"state":"starting","data_dir":""})"},
        {"needs data", NeedsData{"/home/a/data", "tovrane.example"},
         R"({"state":"needs_data","suggested":"/home/a/data","server_hint":"tovrane.example"})"},
        {"foreign", Foreign{"http://127.0.0.1:8100", "/d"},
         R"({"state":"foreign","url":"http://127.0.0.1:8100","data_dir":"/d"})"},
        {"remote", Remote{"https://team.example"},
         R"({"state":"remote","url":"https://team.example"})"},
        {"ready keeps its slash", Ready{"http://127.0.0.1:8100/"},
         R"({"state":"ready","url":"http://127.0.0.1:8100/"})"},
        {"failed with log tail lines", Failed{"exit status: 1\n\nline one\r\nline two\n", "/d"},
         R"({"state":"failed","message":"exit status: 1\n\nline one\r\nline two\n","data_dir":"/d"})"},
        {"quote, backslash, solidus", Failed{R"(say "hi" C:\x a/b)", ""},
         R"({"state":"failed","message":"say \"hi\" C:\\x a/b","data_dir":""})"},
        {"short escapes and lower-case hex",
         Failed{std::string("\b\t\f\x01\x1f\x7f", 6) + std::string(1, '\0'), ""},
         R"({"state":"failed","message":"\b\t\f\u0001\u001f)"
         "\x7f"
         R"(\u0000","data_dir":""})"},
        {"non-ASCII as is", Starting{"/home/zoë/データ/\xef\xbf\xbd"},
         "{\"state\":\"starting\",\"data_dir\":\"/home/zoë/データ/\xef\xbf\xbd\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = shell::status_json(c.status);
        EXPECT_EQ(text, c.json);
        EXPECT_TRUE(nlohmann::json::accept(text));
    }
    // Counting the characters of {"state":"starting","data_dir":""} gives 34, so no white space or
    // extra field may be added to the initial status.
    EXPECT_EQ(shell::status_json(Starting{}).size(), 34u);
}

}  // namespace
