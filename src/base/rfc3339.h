// RFC 3339 date-times ("2026-01-02T03:04:05.678+01:00"), read strictly: the update feed's
// publication time must be one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base {

struct DateTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;  // second may be 60 (a leap second)
    std::uint32_t nanosecond = 0;
    int offset_minutes = 0;  // local time minus UTC; "Z" is 0

    // Seconds since 1970-01-01T00:00:00Z (a leap second counts as the second before it ends).
    std::int64_t unix_seconds() const;
};

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace base
