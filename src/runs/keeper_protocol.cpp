/*
 * Turns a run's request into the keeper's command line and back, and its end report into lines of
 * text and back. keeper_argv and parse_keeper_args must agree on the option names, as
 * format_end_report and parse_end_report must on the keys. Both parsers give nothing for malformed
 * input, but an unknown option is refused while an unknown report key is skipped. The host report
 * travels as hexadecimal, since its bytes may hold line breaks that would split a line of the end
 * report.
 */
#include "runs/keeper_protocol.hpp"

#include "base/whole_number.hpp"

namespace expdeployd {

namespace {

// The bytes as lower-case hexadecimal digits, two for each: one line whatever they are.
std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and index before digits
        // without this cast. Byte 0x4a gives "4a".
        const auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Takes just the lower-case digits hex_of writes; -1 marks any other character, upper-case A to F
// included.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::string> bytes_of_hex(std::string_view text) {
    // The even length keeps text[i + 1] in range below; the upper bound, 524288 digits for 262144
    // bytes, is checked before memory is reserved.
    if (text.size() % 2 != 0 || text.size() > HOST_REPORT_LIMIT * 2) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit_value(text[i]), low = digit_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

}  // namespace

std::vector<std::string> keeper_argv(const std::string& keeper_path, const keeper_request& request) {
    std::vector<std::string> argv{keeper_path};
    // --log-limit also stands for the log itself: the parser sets log when it meets it, so the
    // other log options go out only along with it.
    if (request.log) {
        argv.insert(argv.end(), {"--log-limit", std::to_string(request.log_limit)});
        if (!request.log_path.empty()) argv.insert(argv.end(), {"--log-path", request.log_path});
        if (request.log_full) argv.insert(argv.end(), {"--log-full", "1"});
        if (request.log_failed) argv.insert(argv.end(), {"--log-failed", "1"});
    }
    argv.insert(argv.end(), {"--kill-after", std::to_string(request.kill_after.count())});
    if (!request.end_name.empty()) argv.insert(argv.end(), {"--end-report", request.end_name});
    if (request.await_go) argv.insert(argv.end(), {"--await-go", "1"});
    if (request.cgroup) argv.insert(argv.end(), {"--cgroup", "1"});
    if (request.host_report) argv.insert(argv.end(), {"--host-report", "1"});
    for (const std::string& variable : request.env) argv.insert(argv.end(), {"--env", variable});
    // The -- closes the keeper's own options, so a command argument that looks like one, say
    // --env, is passed on and not parsed.
    argv.insert(argv.end(), {"--what", request.what, "--"});
    argv.insert(argv.end(), request.argv.begin(), request.argv.end());
    return argv;
}

std::optional<keeper_request> parse_keeper_args(const std::vector<std::string>& args, std::string& error) {
    keeper_request request;
    std::size_t i = 0;
    // Options come in pairs, which is why flags carry a 1. A break leaves i on the offending
    // option for the message after the loop. A value that is itself -- is stepped over with its
    // option and does not end the list.
    for (; i < args.size() && args[i] != "--"; i += 2) {
        if (i + 1 == args.size()) {
            error = args[i] + ": missing value";
            return std::nullopt;
        }
        const std::string& value = args[i + 1];
        if (args[i] == "--log-limit") {
            const auto limit = whole_number<std::uint64_t>(value);
            if (!limit) break;
            request.log = true;
            request.log_limit = *limit;
        } else if (args[i] == "--log-path") {
            request.log_path = value;
        } else if (args[i] == "--log-full" || args[i] == "--log-failed") {
            if (value != "1") break;
            (args[i] == "--log-full" ? request.log_full : request.log_failed) = true;
        } else if (args[i] == "--kill-after") {
            const auto seconds = whole_number<std::int64_t>(value);
            if (!seconds || *seconds < 0) break;
            request.kill_after = std::chrono::seconds(*seconds);
        } else if (args[i] == "--end-report") {
            // The name is meant for an entry directly in the end report folder, so a slash, which
            // would make it a path, is refused.
            if (value.empty() || value.find('/') != std::string::npos) break;
            request.end_name = value;
        } else if (args[i] == "--env") {
            // "NAME=" with an empty value passes; "=value" and text without = do not. An empty
            // value fails the first test, so front() is not called on it.
            if (value.find('=') == std::string::npos || value.front() == '=') break;
            request.env.push_back(value);
        } else if (args[i] == "--await-go" || args[i] == "--cgroup" || args[i] == "--host-report") {
            if (value != "1") break;
            (args[i] == "--await-go" ? request.await_go : args[i] == "--cgroup" ? request.cgroup : request.host_report) =
                true;
        } else if (args[i] == "--what") {
            request.what = value;
        } else {
            break;
        }
    }
    // After good pairs i rests on --; on any other option a break put it there, and at the end of
    // args the -- never came.
    if (i >= args.size() || args[i] != "--") {
        error = i < args.size() ? "bad option " + args[i] : "no command after --";
        return std::nullopt;
    }
    request.argv.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (request.argv.empty()) {
        error = "no command after --";
        return std::nullopt;
    }
    return request;
}

// A host report that is present but empty still gets its line, with nothing after the blank, so it
// parses back as empty and not as none.
std::string format_end_report(const run_end_report& report) {
    return "wait_status " + std::to_string(report.wait_status) + "\nended_ns " + std::to_string(report.ended_ns) +
           "\nend_requested " + (report.end_requested ? "1" : "0") + "\nsignalled " +
           std::to_string(report.signalled) + "\nnot_started " + (report.not_started ? "1" : "0") + "\nlog_full " +
           (report.log_full ? "1" : "0") + "\nlog_failed " + (report.log_failed ? "1" : "0") + "\n" +
           (report.host_report ? "host_report " + hex_of(*report.host_report) + "\n" : std::string()) +
           (report.host_report_cut ? "host_report_cut 1\n" : "");
}

std::optional<run_end_report> parse_end_report(std::string_view text) {
    run_end_report report;
    int fields = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // written whole or not at all
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Only the first blank separates, so a value may hold further ones; a line without a blank
        // spoils the whole report.
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, blank), value = line.substr(blank + 1);
        if (key == "wait_status") {
            const auto v = whole_number<int>(value);
            if (!v) return std::nullopt;
            report.wait_status = *v;
        } else if (key == "ended_ns") {
            const auto v = whole_number<std::int64_t>(value);
            if (!v) return std::nullopt;
            report.ended_ns = *v;
        } else if (key == "end_requested") {
            report.end_requested = value == "1";
        } else if (key == "not_started") {
            report.not_started = value == "1";
        } else if (key == "log_full") {
            report.log_full = value == "1";
        } else if (key == "log_failed") {
            report.log_failed = value == "1";
        } else if (key == "host_report") {
            report.host_report = bytes_of_hex(value);
            if (!report.host_report) return std::nullopt;
            // Skips the count below: the host report lines are optional and say nothing about how
            // the run ended.
            continue;
        } else if (key == "host_report_cut") {
            report.host_report_cut = value == "1";
            continue;
        } else if (key == "signalled") {
            const auto v = whole_number<int>(value);
            if (!v) return std::nullopt;
            report.signalled = *v;
        } else {
            continue;
        }
        ++fields;
    }
    // Counts recognised lines other than the host report's: "wait_status 0" and "ended_ns 5" make
    // 2 and pass, while an empty text makes 0 and gives nothing.
    if (fields < 2) return std::nullopt;
    return report;
}

}  // namespace expdeployd
