#include "expcheck/check.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include "config/constants.hpp"
#include "deploy/commands.hpp"
#include "deploy/deploy.hpp"
#include "deploy/refusal.hpp"
#include "deploy/schedule.hpp"
#include "experiment/number.hpp"
#include "experiment/reader.hpp"

namespace expcheck {

namespace {

using expdeployd::exp_ptr;
using expdeployd::experiment;

enum class key_kind { none, exp_id, date, file, time, name, arch, dir, nodes };

struct known_key {
    std::string_view text;
    key_kind kind;
};

// For messages and suggestions only: which key a line holds is always asked
// of the reader itself (see probe_key).
constexpr std::array<known_key, 8> known_keys{{{"exp_id", key_kind::exp_id},
                                               {"date", key_kind::date},
                                               {"name", key_kind::name},
                                               {"dir", key_kind::dir},
                                               {"arch", key_kind::arch},
                                               {"time", key_kind::time},
                                               {"file", key_kind::file},
                                               {"nodes", key_kind::nodes}}};

std::string_view key_text(key_kind kind) {
    for (const known_key& key : known_keys)
        if (key.kind == kind) return key.text;
    return "?";
}

std::optional<std::string> experiment::*text_member(key_kind kind) {
    switch (kind) {
        case key_kind::date: return &experiment::date;
        case key_kind::file: return &experiment::file;
        case key_kind::time: return &experiment::time;
        case key_kind::name: return &experiment::name;
        case key_kind::arch: return &experiment::arch;
        case key_kind::dir: return &experiment::dir;
        default: return nullptr;
    }
}

// Which field the reader fills for this key, found by letting the reader
// apply a line with that key to an empty record.
key_kind probe_key(std::string_view key) {
    const exp_ptr probe = expdeployd::new_exp();
    const std::string line = std::string(key) + ": [a@h]\n";
    expdeployd::process_line(line, *probe);
    if (probe->exp_id || probe->exp_id_out_of_range) return key_kind::exp_id;
    if (probe->node_count > 0) return key_kind::nodes;
    for (const known_key& known : known_keys)
        if (auto member = text_member(known.kind); member && (*probe).*member) return known.kind;
    return key_kind::none;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text, std::string_view bytes = " \t\r") {
    const std::size_t start = text.find_first_not_of(bytes);
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(bytes) - start + 1);
}

bool only_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Edit distance counting a swap of two neighbours as one edit.
std::size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::string escaped(std::string_view text, bool keep_line_breaks, bool quote_marks) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (quote_marks && (c == '"' || c == '\\')) {
            out += '\\';
            out += c;
        } else if (c == '\n' && keep_line_breaks) {
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            switch (c) {
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                default: {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
                    out += hex;
                }
            }
        } else {
            out += c;
        }
    }
    return out;
}

std::string local_text(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M %Z", &local);
    return text;
}

std::string civil_text(const std::tm& fields, bool with_t) {
    char text[64];
    std::strftime(text, sizeof text, with_t ? "%Y-%m-%dT%H:%M" : "%Y-%m-%d %H:%M", &fields);
    return text;
}

std::string span_text(long long seconds) {
    const long long days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60,
                    rest = seconds % 60;
    std::string out;
    const auto part = [&](long long value, const char* unit) {
        if (value == 0) return;
        if (!out.empty()) out += ' ';
        out += std::to_string(value) + ' ' + unit;
    };
    part(days, "d");
    part(hours, "h");
    part(minutes, "min");
    if (days == 0 && hours == 0) part(rest, "s");
    return out.empty() ? "0 s" : out;
}

std::string duration_text(std::int32_t seconds) {
    std::string out = std::to_string(seconds) + " seconds";
    if (seconds >= 60) out += " (" + span_text(seconds) + ")";
    return out;
}

// The start date read as the daemon's date parser reads "%Y-%m-%dT%H:%M",
// one conversion at a time, so that it is known how far the parse went.
struct date_reading {
    std::tm fields{};
    int steps = 0;  // conversions and separators that matched, of 9
    std::size_t used = 0;
};

constexpr int date_steps = 9;

date_reading read_date(const std::string& date) {
    static constexpr const char* steps[date_steps] = {"%Y", "-", "%m", "-", "%d", "T", "%H", ":", "%M"};
    date_reading reading;
    const char* at = date.c_str();
    for (const char* step : steps) {
        const char* next = strptime(at, step, &reading.fields);
        if (next == nullptr) break;
        at = next;
        ++reading.steps;
    }
    reading.used = static_cast<std::size_t>(at - date.c_str());
    return reading;
}

struct piece {
    std::string text;
    int line;
    bool continuation;  // the rest of a line longer than the reader's buffer
};

std::vector<piece> cut_lines(std::string_view bytes) {
    std::vector<piece> pieces;
    int line = 1;
    bool continuation = false;
    auto take = [&](std::string_view text) {
        pieces.push_back({std::string(text), line, continuation});
        continuation = text.empty() || text.back() != '\n';
        if (!continuation) ++line;
    };
    expdeployd::line_splitter splitter;
    splitter.feed(bytes, take);
    splitter.finish(take);
    return pieces;
}

class checker {
public:
    explicit checker(std::string_view entry_name) { result_.entry_name = entry_name; }

    check_result run(std::string_view bytes) {
        track_refusals(0);
        const std::vector<piece> pieces = cut_lines(bytes);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const bool cut = i + 1 < pieces.size() && pieces[i + 1].continuation;
            take_piece(pieces[i], cut && !pieces[i].continuation);
        }
        finish();
        result_.record = std::move(record_);
        return std::move(result_);
    }

private:
    void add(int line, severity level, std::string text) {
        result_.diagnostics.push_back({line, level, std::move(text)});
    }
    void warn(int line, std::string text) { add(line, severity::warning, std::move(text)); }

    key_kind classify(std::string_view key) {
        const auto known = kinds_.find(key);
        if (known != kinds_.end()) return known->second;
        const key_kind kind = probe_key(key);
        kinds_.emplace(std::string(key), kind);
        return kind;
    }

    // Remembers at which line each reason for refusal appeared, so that the
    // reasons left at the end can be reported at their line.
    void track_refusals(int line) {
        std::map<std::string, std::size_t> counts;
        for (std::string& reason : expdeployd::refusal_reasons(*record_)) ++counts[std::move(reason)];
        for (auto it = reason_lines_.begin(); it != reason_lines_.end();) {
            const auto now = counts.find(it->first);
            const std::size_t count = now == counts.end() ? 0 : now->second;
            if (it->second.size() > count) it->second.resize(count);
            it = it->second.empty() ? reason_lines_.erase(it) : std::next(it);
        }
        for (const auto& [reason, count] : counts) {
            std::vector<int>& lines = reason_lines_[reason];
            while (lines.size() < count) lines.push_back(line);
        }
    }

    void take_piece(const piece& p, bool cut) {
        const std::size_t old_count = static_cast<std::size_t>(record_->node_count);
        std::vector<int> old_lines(old_count);
        for (std::size_t i = 0; i < old_count; ++i) old_lines[i] = record_->nodes[i].config_line_count;

        expdeployd::process_line(p.text, *record_);

        for (std::size_t i = 0; i < static_cast<std::size_t>(record_->node_count); ++i) {
            if (i == result_.nodes.size()) result_.nodes.push_back({p.line, {}});
            std::vector<int>& lines = result_.nodes[i].config_line_lines;
            while (lines.size() < static_cast<std::size_t>(record_->nodes[i].config_line_count))
                lines.push_back(p.line);
        }
        track_refusals(p.line);

        const std::string_view text = p.text;
        const std::size_t key_start = text.find_first_not_of(':');
        const std::size_t colon = key_start == std::string_view::npos ? key_start : text.find(':', key_start);
        const std::string_view body = text.substr(0, text.size() - (text.ends_with('\n') ? 1 : 0));
        const std::string_view key =
            colon == std::string_view::npos ? std::string_view() : text.substr(key_start, colon - key_start);
        const key_kind kind = key.empty() ? key_kind::none : classify(key);

        if (cut) {
            std::string message = "this line is longer than " + std::to_string(expdeployd::line_splitter::max_line) +
                                  " bytes: the daemon reads it in pieces of that size and takes each further "
                                  "piece as a line of its own";
            if (kind == key_kind::nodes)
                message += ", so the entries after that point are lost; spread the list over several "
                           "nodes lines";
            warn(p.line, std::move(message));
        }
        if (p.continuation) return;
        if (key.empty()) {
            if (trim(body).empty()) return;
            const std::string_view first_word = trim(body).substr(0, trim(body).find_first_of(" \t"));
            if (classify(first_word) != key_kind::none)
                warn(p.line, "no colon after \"" + std::string(first_word) + "\": the daemon ignores this line");
            else
                warn(p.line, "no \"key: value\" on this line: the daemon ignores it");
            return;
        }
        const std::string_view value = body.substr(colon + 1);
        if (kind == key_kind::none) {
            unknown_key(key, p.line);
            return;
        }
        key_lines_[kind].push_back(p.line);
        key_values_[kind] = std::string(value);
        if (kind == key_kind::nodes)
            check_nodes_line(value, p.line);
        else
            check_value(kind, value, p.line);
    }

    void unknown_key(std::string_view key, int line) {
        const std::string_view trimmed = trim(key, " \t");
        if (trimmed != key && !trimmed.empty() && classify(trimmed) != key_kind::none) {
            if (is_blank(key.back()))
                warn(line, quoted(key) + " is not a key: the blank before the colon is part of it, so the "
                           "daemon ignores this line");
            else
                warn(line, quoted(key) + " is not a key: the blank before it is part of it, so the daemon "
                           "ignores this line");
            return;
        }
        std::string message = "unknown key " + quoted(key) + ": the daemon ignores this line";
        const std::string near = nearest_key(key);
        if (!near.empty()) message += "; did you mean \"" + near + "\"?";
        warn(line, std::move(message));
    }

    void check_value(key_kind kind, std::string_view value, int line) {
        const std::string key(key_text(kind));
        std::string stored;
        if (kind == key_kind::exp_id) {
            stored = record_->exp_id ? std::to_string(*record_->exp_id) : "out of range";
        } else {
            stored = quoted(*((*record_).*text_member(kind)));
        }
        if (value.empty()) {
            warn(line, "nothing after \"" + key + ":\": " + key + " is " +
                           (kind == key_kind::exp_id ? stored : std::string("empty")));
            return;
        }
        if (!is_blank(value.front()))
            warn(line, "no blank after \"" + key + ":\": the daemon drops the first character after the "
                       "colon, whatever it is, so " + key + " is " + stored);
        if (value.back() == '\r' &&
            (kind == key_kind::name || kind == key_kind::dir || kind == key_kind::file))
            warn(line, "the line ends with a carriage return (CRLF line ends), which stays in the value: " +
                           key + " is " + stored);
    }

    void check_nodes_line(std::string_view value, int line) {
        if (value.size() < 2) {
            warn(line, "no node list after \"nodes:\": no node");
            return;
        }
        if (value[0] != ' ' || value[1] != '[')
            warn(line, "\"nodes:\" is not followed by a blank and \"[\": the daemon drops the first two "
                       "characters, " + quoted(value.substr(0, 2)) + ", whatever they are");
        std::string_view list = value.substr(2);
        list.remove_prefix(std::min(list.size(), list.find_first_not_of(']')));
        const std::size_t close = list.find(']');
        if (close != std::string_view::npos) {
            const std::string_view tail = list.substr(close + 1);
            if (!trim(tail).empty())
                warn(line, "the text after \"]\", " + quoted(tail) + ", is ignored");
            list = list.substr(0, close);
        }
        bool first = true;
        while (true) {
            const std::size_t comma = list.find(',');
            const std::string_view segment = list.substr(0, comma);
            if (!segment.empty()) {
                check_entry(segment, first, line);
                first = false;
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }

    // One entry of a node list; what it gives is asked of the reader, with
    // the entry in the same place of a list (first or not).
    void check_entry(std::string_view segment, bool first, int line) {
        const exp_ptr probe = expdeployd::new_exp();
        expdeployd::process_line((first ? "nodes: [" : "nodes: [@,") + std::string(segment) + "]\n", *probe);
        const std::string_view entry = !first && segment.front() == ' ' ? segment.substr(1) : segment;
        if (probe->node_count == 0 && entry.empty()) {
            warn(line, "an empty node entry, a lone blank between commas, is left out");
            return;
        }
        if (probe->node_count == 0) {
            warn(line, "node entry " + quoted(entry) +
                           " is left out: an entry is a configuration line, \"@\" and a host");
            return;
        }
        const std::string& config_line = probe->nodes[0].config_lines[0];
        const std::string& host = probe->nodes[0].host;
        if (config_line + "@" + host != entry)
            warn(line, "node entry " + quoted(entry) + " is read as the line " + quoted(config_line) +
                           " on host " + quoted(host));
        if (is_blank(config_line.front()))
            warn(line, "the configuration line " + quoted(config_line) + " of host " + quoted(host) +
                           " begins with a blank");
        const auto [known, fresh] = entries_.try_emplace({host, config_line}, line);
        if (!fresh)
            warn(line, "the line " + quoted(config_line) + " is given again for host " + quoted(host) +
                           " (first on line " + std::to_string(known->second) +
                           "): the node gets it twice");
    }

    void check_repeats() {
        for (const auto& [kind, lines] : key_lines_) {
            if (lines.size() < 2) continue;
            const std::string key(key_text(kind));
            for (std::size_t i = 1; i < lines.size(); ++i) {
                const std::string first = " (first on line " + std::to_string(lines.front()) + ")";
                if (kind == key_kind::nodes) {
                    add(lines[i], severity::note,
                        "nodes is given again" + first + ": nodes lines add up to one list");
                    continue;
                }
                std::string winner;
                if (kind == key_kind::exp_id)
                    winner = record_->exp_id ? std::to_string(*record_->exp_id) : "out of range";
                else
                    winner = quoted(*((*record_).*text_member(kind)));
                const std::string where = lines[i] == lines.back()
                                              ? std::string("this later value wins")
                                              : "the value on line " + std::to_string(lines.back()) + " wins";
                warn(lines[i], "repeated key \"" + key + "\"" + first + ": " + where + ", " + key + " is " +
                                   winner);
            }
        }
    }

    int last_line(key_kind kind) const {
        const auto found = key_lines_.find(kind);
        return found == key_lines_.end() ? 0 : found->second.back();
    }

    void check_exp_id() {
        if (!record_->exp_id) return;
        std::string_view text = key_values_[key_kind::exp_id];
        if (!text.empty()) text.remove_prefix(1);
        std::string_view number = trim(text, " \t\n\v\f\r");
        if (!number.empty() && (number.front() == '+' || number.front() == '-')) number.remove_prefix(1);
        if (!only_digits(number))
            warn(last_line(key_kind::exp_id),
                 "exp_id " + quoted(text) + " is read as " + std::to_string(*record_->exp_id));
    }

    void check_date() {
        if (!record_->date) return;
        const std::string& date = *record_->date;
        const int line = last_line(key_kind::date);
        const std::time_t start = expdeployd::start_time(date);
        date_reading reading = read_date(date);
        std::tm written = reading.fields;
        written.tm_isdst = 0;
        if (std::mktime(&written) != start) return;  // not read as the daemon reads it: say nothing

        if (reading.steps == 0) {
            warn(line, "date " + quoted(date) + " cannot be read as YYYY-MM-DDTHH:MM: the daemon takes "
                       "1899-12-31 00:00 instead, long past, so the experiment starts at once");
            return;
        }
        if (reading.steps < date_steps) {
            std::string message = "date " + quoted(date) + " is read only as far as " +
                                  quoted(std::string_view(date).substr(0, reading.used));
            if (!trim(std::string_view(date).substr(reading.used)).empty())
                message += ", the rest is ignored";
            warn(line, message + ": the start is " + local_text(start));
        } else {
            const std::string_view rest = std::string_view(date).substr(reading.used);
            if (!trim(rest).empty())
                warn(line, "the rest of date after the minutes, " + quoted(rest) + ", is ignored");
            std::tm carried = reading.fields;
            timegm(&carried);
            if (carried.tm_year != reading.fields.tm_year || carried.tm_mon != reading.fields.tm_mon ||
                carried.tm_mday != reading.fields.tm_mday)
                warn(line, "date " + quoted(date) + " does not exist: it carries over to " +
                               civil_text(carried, false));
        }
        std::tm wall{};
        localtime_r(&start, &wall);
        if (wall.tm_isdst > 0) {
            std::tm fields = reading.fields;
            const std::time_t as_written = timegm(&fields);
            std::tm wall_copy = wall;
            const std::time_t shift = timegm(&wall_copy) - as_written;
            const std::time_t meant = as_written - shift;
            std::tm suggestion{};
            gmtime_r(&meant, &suggestion);
            char clock[16];
            std::strftime(clock, sizeof clock, "%H:%M", &wall);
            char intended[16];
            std::strftime(intended, sizeof intended, "%H:%M", &fields);
            warn(line, "date " + quoted(date) + " falls in summer time, but the daemon takes every date as "
                       "standard time: the experiment starts at " + clock + " by the clock; write " +
                           civil_text(suggestion, true) + " to start at " + intended);
        }
    }

    void check_time() {
        if (!record_->time) return;
        const std::string& time = *record_->time;
        const auto seconds = expdeployd::parse_duration(time);
        if (!seconds) return;  // refused, reported with the refusals
        const int line = last_line(key_kind::time);
        const std::string_view plain = trim(time, "\r");
        const std::size_t colon = plain.find(':');
        const bool simple = colon != std::string_view::npos && only_digits(plain.substr(0, colon)) &&
                            only_digits(plain.substr(colon + 1));
        if (!simple)
            warn(line, "time " + quoted(time) + " is read as " + duration_text(*seconds));
        else if (expdeployd::parse_int32(plain.substr(colon + 1)).value_or(0) >= 60)
            warn(line, "the minutes of time " + quoted(time) + " are 60 or more and add up: " +
                           duration_text(*seconds));
        if (*seconds <= 0)
            warn(line, "the experiment lasts " + std::to_string(*seconds) + " seconds");
    }

    void check_arch() {
        if (!record_->arch || *record_->arch == "arm") return;
        const std::string& arch = *record_->arch;
        if (lower(trim(arch)) != "arm") return;
        std::string message = "arch is " + quoted(arch) + ", not exactly \"arm\": the program will not be compiled";
        if (arch.ends_with('\r')) message += " (the line ends with a carriage return: CRLF line ends)";
        warn(last_line(key_kind::arch), std::move(message));
    }

    void check_entry_name() {
        const std::string& name = result_.entry_name;
        if (name.find(expdeployd::STARTED_SUFFIX) != std::string::npos)
            add(0, severity::error, "the name " + quoted(name) + " holds \"" +
                                        std::string(expdeployd::STARTED_SUFFIX) +
                                        "\": the daemon never reads a file so named");
        if (name.size() > expdeployd::MAX_DESCRIPTION_NAME)
            add(0, severity::error, "the daemon refuses it: its name is " + std::to_string(name.size()) +
                                        " bytes long, more than " +
                                        std::to_string(expdeployd::MAX_DESCRIPTION_NAME) +
                                        ", so it could not be marked started");
    }

    void report_refusals() {
        std::map<std::string, std::size_t> used;
        for (const std::string& reason : expdeployd::refusal_reasons(*record_)) {
            const std::vector<int>& lines = reason_lines_[reason];
            const std::size_t copy = used[reason]++;
            int line = copy < lines.size() ? lines[copy] : 0;
            if (reason.starts_with("missing ")) line = 0;
            add(line, severity::error, "the daemon refuses it: " + reason);
        }
    }

    void finish() {
        check_repeats();
        check_exp_id();
        check_date();
        check_time();
        check_arch();
        if (record_->node_count == 0)
            warn(last_line(key_kind::nodes), "no node: the experiment is deployed to no node at all");
        check_entry_name();
        report_refusals();
        std::stable_sort(result_.diagnostics.begin(), result_.diagnostics.end(),
                         [](const diagnostic& a, const diagnostic& b) { return a.line < b.line; });
        result_.refused = std::any_of(result_.diagnostics.begin(), result_.diagnostics.end(),
                                      [](const diagnostic& d) { return d.level == severity::error; });
    }

    exp_ptr record_ = expdeployd::new_exp();
    check_result result_;
    std::map<std::string, key_kind, std::less<>> kinds_;
    std::map<key_kind, std::vector<int>> key_lines_;
    std::map<key_kind, std::string> key_values_;  // the last value given for each key
    std::map<std::pair<std::string, std::string>, int> entries_;  // (host, line) → first line
    std::map<std::string, std::vector<int>> reason_lines_;
};

}  // namespace

std::string quoted(std::string_view value) { return '"' + escaped(value, false, true) + '"'; }

std::string nearest_key(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> synonyms[] = {
        {"id", "exp_id"},        {"start", "date"},       {"begin", "date"},    {"when", "date"},
        {"duration", "time"},    {"length", "time"},      {"program", "file"},  {"source", "file"},
        {"src", "file"},         {"directory", "dir"},    {"folder", "dir"},    {"architecture", "arch"},
        {"platform", "arch"},    {"node", "nodes"},       {"hosts", "nodes"},   {"host", "nodes"},
        {"title", "name"}};
    const std::string wanted = lower(trim(key, " \t"));
    for (const auto& [word, known] : synonyms)
        if (wanted == word) return std::string(known);
    std::string best;
    std::size_t best_distance = std::max<std::size_t>(1, wanted.size() / 3);
    for (const known_key& known : known_keys) {
        const std::size_t d = distance(wanted, known.text);
        if (d <= best_distance && (best.empty() || d < best_distance)) {
            best = known.text;
            best_distance = d;
        }
    }
    return best;
}

check_result check_description(std::string_view entry_name, std::string_view bytes) {
    return checker(entry_name).run(bytes);
}

std::string format_diagnostic(std::string_view file, const diagnostic& diag) {
    std::string out(file);
    if (diag.line > 0) out += ":" + std::to_string(diag.line);
    out += diag.level == severity::error ? ": error: " : diag.level == severity::warning ? ": warning: " : ": note: ";
    out += escaped(diag.text, false, false);
    return out;
}

std::string format_report(std::string_view file, const check_result& result, std::time_t now,
                          const expdeployd::deploy_settings& settings) {
    const experiment& exp = *result.record;
    std::string out = std::string(file) + ": what the daemon will do\n";
    out += escaped(expdeployd::format_exp(exp), true, false);

    out += "start:    ";
    if (!exp.date) {
        out += "none, no date\n";
    } else {
        const std::time_t start = expdeployd::start_time(*exp.date);
        if (start <= now)
            out += "at once: its start, " + local_text(start) + ", has passed\n";
        else
            out += local_text(start) + ", in " + span_text(start - now) + "\n";
    }

    out += "duration: ";
    const auto seconds = exp.time ? expdeployd::parse_duration(*exp.time) : std::nullopt;
    out += seconds ? duration_text(*seconds) + "\n" : std::string("none\n");

    out += "nodes:    " + std::to_string(exp.node_count) + "\n";
    for (int i = 0; i < exp.node_count; ++i) {
        const expdeployd::exp_node& node = exp.nodes[i];
        const node_origin& origin = result.nodes[static_cast<std::size_t>(i)];
        out += "  " + quoted(node.host) + " (line " + std::to_string(origin.host_line) + "):";
        for (int j = 0; j < node.config_line_count; ++j) {
            out += j == 0 ? " " : ", ";
            out += quoted(node.config_lines[j]) + " (line " +
                   std::to_string(origin.config_line_lines[static_cast<std::size_t>(j)]) + ")";
        }
        out += "\n";
    }

    out += "compile:  ";
    if (exp.arch == "arm") {
        const bool missing = expdeployd::binary_not_present(exp, settings) == 1;
        out += "only if " + escaped(expdeployd::program_path(settings, exp), false, false) +
               " is missing when the experiment starts: the daemon then builds " +
               quoted(exp.file.value_or("")) + " with the arm_compiler container; on this machine it is " +
               (missing ? "missing now" : "there now") + "\n";
    } else {
        out += "no: arch is " + (exp.arch ? quoted(*exp.arch) : std::string("not given")) +
               ", not \"arm\"\n";
    }

    out += "result:   ";
    if (result.refused)
        out += "refused: the daemon deploys nothing and leaves the file as it is\n";
    else
        out += "deployed once due, then renamed " + quoted(result.entry_name + std::string(expdeployd::STARTED_SUFFIX)) + "\n";
    return out;
}

}  // namespace expcheck
