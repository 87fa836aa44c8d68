#include "base/times.hpp"

#include <cstdio>

namespace expdeployd {

namespace {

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

std::string civil_minutes(const std::tm& fields, char between) {
    return year_text(fields) + formatted(fields, "-%m-%d") + between + clock_minutes(fields);
}

std::string clock_minutes(const std::tm& fields) { return formatted(fields, "%H:%M"); }

std::string span_text(long long seconds) {
    if (seconds < 0) return std::string("-").append(span_text(-seconds));
    if (seconds < 60) return std::to_string(seconds) + " s";
    const long long days = seconds / 86400;
    const long long hours = seconds % 86400 / 3600;
    const long long minutes = seconds % 3600 / 60;
    std::string text;
    if (days > 0) text += std::to_string(days) + " d ";
    if (days > 0 || hours > 0) text += std::to_string(hours) + " h ";
    return text + std::to_string(minutes) + " min";
}

}  // namespace expdeployd
