// RFC 3339 date-times: accepted forms, their instant, and malformed texts.
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace {

TEST(Rfc3339, AcceptsDateTimesAndComputesTheInstant) {
    struct Case {
        const char* text;
        std::int64_t unix_seconds;
        std::uint32_t nanosecond;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2026-12-12T13:20:46Z", 1797081646, 0},
        {"2026-12-12T14:20:46+01:00", 1797081646, 0},
        {"2026-12-12t08:50:46.5-04:30", 1797081646, 500000000},
        {"2024-02-29T00:00:00.123456789z", 1709164800, 123456789},
        {"2016-12-31T23:59:60Z", 1483228799, 0},
        {"2017-01-01T00:59:60+01:00", 1483228799, 0},
        {"1990-12-31T15:59:59.0000000001-08:00", 662687999, 0},
    };
    for (const auto& c : cases) {
        auto t = base::parse_rfc3339(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error();
        EXPECT_EQ(t->unix_seconds(), c.unix_seconds) << c.text;
        EXPECT_EQ(t->nanosecond, c.nanosecond) << c.text;
    }
}

TEST(Rfc3339, RefusesMalformedText) {
    // Refused: no time or no zone, a space separator, out-of-range fields, Feb 29 in a common
    // year, a leap second anywhere but 23:59 UTC (12:00:60Z), an empty fraction, an offset without
    // colon or of 24 hours, a two-digit year and trailing text. Every refusal must carry a
    // message.
    for (const char* text :
         {"", "2026-12-12", "2026-12-12T13:20:46", "2026-12-12 13:20:46Z", "2026-13-01T00:00:00Z",
          "2023-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-12-12T24:00:00Z",
          "2026-12-12T13:60:00Z", "2026-12-12T13:20:61Z", "2026-12-12T12:00:60Z",
          "2026-12-12T13:20:46.Z", "2026-12-12T13:20:46+0100", "2026-12-12T13:20:46+24:00",
          "26-12-12T13:20:46Z", "2026-12-12T13:20:46Z ", "not a date"}) {
        auto t = base::parse_rfc3339(text);
        EXPECT_FALSE(t) << '"' << text << '"';
        if (!t) {
            EXPECT_FALSE(t.error().empty());
        }
    }
}

}  // namespace
