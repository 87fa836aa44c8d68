/*
 * Formats times through strftime, after gmtime_r or localtime_r has split them into calendar
 * fields. Functions that promise a year of at least four digits write it separately and join it to
 * the rest. zone_minutes_memo avoids repeated zone lookups by keeping the text around the minute
 * for quarter hours it has met, and its output must match local_zone_minutes. Lengths of time are
 * plain integer arithmetic and involve no zone.
 */
#include "base/times.hpp"

#include <cstdio>

namespace expdeployd {

namespace {

// The result must fit in 63 bytes and a zero byte, since strftime leaves the buffer undefined when
// it does not.
std::string formatted(const std::tm& fields, const char* format) {
    char text[64];
    std::strftime(text, sizeof text, format, &fields);
    return text;
}

std::string formatted(std::time_t when, const char* format, bool utc) {
    std::tm fields{};
    if (utc) {
        gmtime_r(&when, &fields);
    } else {
        localtime_r(&when, &fields);
    }
    return formatted(fields, format);
}

// %Y writes the year 9 as "9"; a date reads better as "0009".
std::string year_text(const std::tm& fields) {
    char year[32];
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(fields.tm_year) + 1900);
    return year;
}

}  // namespace

std::string utc_stamp(std::time_t when) { return formatted(when, "%Y-%m-%dT%H:%M:%SZ", true); }

std::string iso_local(std::time_t when) {
    std::string iso = formatted(when, "%Y-%m-%dT%H:%M:%S%z", false);
    // %z gives +0100; the extended form wants +01:00.
    if (iso.size() >= 5) iso.insert(iso.size() - 2, 1, ':');
    return iso;
}

std::string local_minutes(std::time_t when) { return formatted(when, "%Y-%m-%d %H:%M %z", false); }

std::string local_zone_minutes(std::time_t when) {
    std::tm fields{};
    localtime_r(&when, &fields);
    return year_text(fields) + formatted(fields, "-%m-%d %H:%M %Z");
}

// Entries stay as long as the memo lives, so a later change of the process's zone does not reach
// whole quarters already met.
void zone_minutes_memo::append(std::string& out, std::time_t when) {
    constexpr long long quarter_seconds = 900;
    long long number = static_cast<long long>(when) / quarter_seconds;
    // Division rounds toward zero, but quarters must round down: -1 / 900 gives 0 with remainder
    // -1, so the number becomes -1 and the quarter begins at -900.
    if (static_cast<long long>(when) % quarter_seconds < 0) --number;
    auto [found, added] = quarters_.try_emplace(number);
    quarter& known = found->second;
    if (added) {
        const std::time_t begins = static_cast<std::time_t>(number * quarter_seconds);
        std::tm fields{};
        localtime_r(&begins, &fields);
        // The shortcut needs a quarter that begins on a local quarter hour. With an offset of 20
        // minutes it would begin at minute 20 and could run past the hour, so such times are
        // formatted directly.
        known.whole = fields.tm_sec == 0 && fields.tm_min % 15 == 0;
        const std::string text = local_zone_minutes(begins);
        // The first colon follows the hour. Skipping it and two minute digits leaves " CET" from
        // "2026-12-23 10:00 CET".
        const std::size_t colon = text.find(':');
        known.before_minute = text.substr(0, colon + 1);
        known.minute = fields.tm_min;
        known.after_minute = text.substr(colon + 3);
    }
    if (!known.whole) {
        out += local_zone_minutes(when);
        return;
    }
    // At most 45 + 14 = 59, so the hour never changes and two digits are enough. 130 seconds into
    // a quarter that begins at minute 45 gives 47.
    const int minute = known.minute + static_cast<int>((static_cast<long long>(when) - number * quarter_seconds) / 60);
    out += known.before_minute;
    out += static_cast<char>('0' + minute / 10);
    out += static_cast<char>('0' + minute % 10);
    out += known.after_minute;
}

std::string civil_minutes(const std::tm& fields, char between) {
    return year_text(fields) + formatted(fields, "-%m-%d") + between + clock_minutes(fields);
}

std::string local_clock(std::time_t when) { return formatted(when, "%H:%M:%S", false); }

std::string clock_minutes(const std::tm& fields) { return formatted(fields, "%H:%M"); }

std::string span_text(long long seconds) {
    if (seconds < 0) return std::string("-").append(span_text(-seconds));
    // From a minute up, leftover seconds are dropped: 90 gives "1 min".
    if (seconds < 60) return std::to_string(seconds) + " s";
    const long long days = seconds / 86400;
    const long long hours = seconds % 86400 / 3600;
    const long long minutes = seconds % 3600 / 60;
    std::string text;
    if (days > 0) text += std::to_string(days) + " d ";
    // Hours appear even as 0 once there are days: 86700 seconds give "1 d 0 h 5 min".
    if (days > 0 || hours > 0) text += std::to_string(hours) + " h ";
    return text + std::to_string(minutes) + " min";
}

}  // namespace expdeployd
