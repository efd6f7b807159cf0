// The install request the app sends its updater helper: what it carries, and what the helper
// refuses to act on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "updates/helper_protocol.h"

namespace {

using namespace std::chrono_literals;

updates::HelperRequest install_request() {
    updates::HelperRequest request;
    request.command = updates::HelperCommand::install;
    request.pubkey = "a2V5";
    request.current_version = *base::parse_version("0.2.0");
    request.endpoint = "https://dl.test/feed.json";
    request.feed_timeout = 60s;
    request.update =
        updates::AvailableUpdate{"0.3.0", "notes", *base::parse_url("https://dl.test/a"), "c2ln"};
    request.download = {.low_speed_bytes = 512, .low_speed_time = 20s};
    return request;
}

TEST(HelperRequest, AnInstallCarriesTheLowSpeedLimitAndNoOverallDeadline) {
    auto parsed = updates::parse_request(updates::encode_request(install_request()));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->download.low_speed_bytes, 512u);
    EXPECT_EQ(parsed->download.low_speed_time, 20s);
    EXPECT_EQ(parsed->update->notes, "notes");

    // A download without a low-speed limit could stall for ever, so none is accepted.
    struct Case {
        const char* name;
        const char* key;
        nlohmann::json value;  // null: the key is removed
    } refused[] = {
        {"no bytes a second", "low_speed_bytes", 0},
        {"no low-speed time", "low_speed_ms", 0},
        {"low-speed time missing", "low_speed_ms", nullptr},
        {"an overall deadline", "download_deadline_ms", 1800000},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto doc = nlohmann::json::parse(updates::encode_request(install_request()));
        if (c.value.is_null()) {
            doc.erase(c.key);
        } else {
            doc[c.key] = c.value;
        }
        EXPECT_FALSE(updates::parse_request(doc.dump()));
    }
}

}  // namespace
