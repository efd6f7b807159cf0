// Strict RFC 3339 "date-time" reader: full date, "T", full time with optional fraction, then "Z"
// or a numeric offset. Letters may be lower case, as the grammar's strings are case-insensitive.
#include "base/rfc3339.h"

#include <fmt/format.h>

namespace base {
namespace {

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12; parse_rfc3339 checks the month before asking for the day's range, so 2024-02
// gives 29 and 2023-02 gives 28.
int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(int y, int m, int d) {
    // Counts the year from March so the leap day ends it. Trace for 1970-01-01: y becomes 1969,
    // era 4, yoe 369, doy (153*10+2)/5 = 306, doe 134685+92-3+306 = 135080, and
    // 4*146097+135080-719468 = 0.
    y -= m <= 2;
    // Floor division for negative years: year 0 in January or February makes y -1, and era must
    // then be -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Reads exactly count ASCII digits with no sign, so "7" for a two-digit field fails; the error
    // names the field and the position reached.
    std::expected<int, std::string> digits(int count, std::string_view what) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (pos_ >= text_.size()) return std::unexpected(fmt::format("{} is cut short", what));
            char c = text_[pos_];
            if (c < '0' || c > '9') {
                return std::unexpected(
                    fmt::format("expected a digit of {} at position {}", what, pos_));
            }
            value = value * 10 + (c - '0');
            ++pos_;
        }
        return value;
    }

    // Consumes one character when it is any of choices, so "Tt" takes either case.
    std::expected<void, std::string> expect(std::string_view choices, std::string_view what) {
        if (pos_ < text_.size() && choices.find(text_[pos_]) != std::string_view::npos) {
            ++pos_;
            return {};
        }
        return std::unexpected(fmt::format("expected {} at position {}", what, pos_));
    }

    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // At the end gives '\0', which matches neither a digit nor '-', so the fraction loop stops and
    // a missing offset sign defaults to +.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool at_end() const { return pos_ == text_.size(); }
    std::size_t pos() const { return pos_; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::int64_t DateTime::unix_seconds() const {
    // A leap second is read as second 59, so 23:59:60Z and 23:59:59Z give the same count.
    const int s = second == 60 ? 59 : second;
    // The offset is local minus UTC, so it is subtracted: 01:00+01:00 becomes 00:00Z.
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + s -
           offset_minutes * 60;
}

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
    Reader r(text);
    DateTime t;
    // Reads count digits into out only when the value lies in lo..hi; out stays as it was
    // otherwise.
    auto field = [&](int count, std::string_view what, int& out, int lo,
                     int hi) -> std::expected<void, std::string> {
        auto v = r.digits(count, what);
        if (!v) return std::unexpected(v.error());
        if (*v < lo || *v > hi)
            return std::unexpected(fmt::format("{} out of range: {}", what, *v));
        out = *v;
        return {};
    };
    std::expected<void, std::string> ok;
    if (!(ok = field(4, "year", t.year, 0, 9999))) return std::unexpected(ok.error());
    if (!(ok = r.expect("-", "\"-\""))) return std::unexpected(ok.error());
    if (!(ok = field(2, "month", t.month, 1, 12))) return std::unexpected(ok.error());
    if (!(ok = r.expect("-", "\"-\""))) return std::unexpected(ok.error());
    // The day's upper bound uses the year and month already read, so 2023-02-29 is out of range.
    if (!(ok = field(2, "day", t.day, 1, days_in_month(t.year, t.month)))) {
        return std::unexpected(ok.error());
    }
    if (!(ok = r.expect("Tt", "\"T\""))) return std::unexpected(ok.error());
    if (!(ok = field(2, "hour", t.hour, 0, 23))) return std::unexpected(ok.error());
    if (!(ok = r.expect(":", "\":\""))) return std::unexpected(ok.error());
    if (!(ok = field(2, "minute", t.minute, 0, 59))) return std::unexpected(ok.error());
    if (!(ok = r.expect(":", "\":\""))) return std::unexpected(ok.error());
    if (!(ok = field(2, "second", t.second, 0, 60))) return std::unexpected(ok.error());
    // The first fraction digit weighs 100000000 ns: ".5" gives 500000000. Digits past the ninth
    // are read and dropped, truncating rather than rounding.
    if (r.take('.')) {
        int count = 0;
        std::uint32_t scale = 100000000;
        while (r.peek() >= '0' && r.peek() <= '9') {
            if (count < 9) t.nanosecond += static_cast<std::uint32_t>(r.peek() - '0') * scale;
            scale /= 10;
            r.take(r.peek());
            ++count;
        }
        if (count == 0)
            return std::unexpected(
                fmt::format("expected a digit of the fraction at position {}", r.pos()));
    }
    if (r.take('Z') || r.take('z')) {
        t.offset_minutes = 0;
    } else {
        // The sign is taken before expect consumes the character.
        int sign = r.peek() == '-' ? -1 : 1;
        if (!(ok = r.expect("+-", "\"Z\" or a numeric offset"))) return std::unexpected(ok.error());
        int oh = 0, om = 0;
        if (!(ok = field(2, "offset hour", oh, 0, 23))) return std::unexpected(ok.error());
        if (!(ok = r.expect(":", "\":\""))) return std::unexpected(ok.error());
        if (!(ok = field(2, "offset minute", om, 0, 59))) return std::unexpected(ok.error());
        // -05:30 gives -330.
        t.offset_minutes = sign * (oh * 60 + om);
    }
    if (!r.at_end())
        return std::unexpected(
            fmt::format("unexpected text after the date-time at position {}", r.pos()));
    // A leap second can only end a UTC day.
    if (t.second == 60) {
        // Maps the local minute to UTC minutes in 0..1439; e.g. 00:59:60+01:00 gives 59-60 = -1,
        // then 1439, which is 23:59, so it is accepted.
        std::int64_t utc_minutes = (t.hour * 60 + t.minute - t.offset_minutes) % 1440;
        if (utc_minutes < 0) utc_minutes += 1440;
        if (utc_minutes != 23 * 60 + 59)
            return std::unexpected(std::string("second out of range: 60"));
    }
    return t;
}

}  // namespace base
