#include "base/times.hpp"

namespace expdeployd {

namespace {

std::string formatted(std::time_t when, const char* format, bool utc) {
    std::tm fields{};
    if (utc) {
        gmtime_r(&when, &fields);
    } else {
        localtime_r(&when, &fields);
    }
    char text[64];
    std::strftime(text, sizeof text, format, &fields);
    return text;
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
