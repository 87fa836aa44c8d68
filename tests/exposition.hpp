// A reader of the Prometheus text exposition format for the tests: what a
// text declares (HELP, TYPE) and every sample, label values unescaped.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace exposition {

using labels = std::map<std::string, std::string>;

struct sample {
    std::string name;
    labels label_values;
    double value = 0;
};

struct family {
    std::string help;
    std::string type;
    int help_lines = 0;
    int type_lines = 0;
};

struct text {
    std::map<std::string, family> families;
    std::vector<sample> samples;
    std::vector<std::string> faults;  // lines it could not read, and why

    // The value of the sample with that name and those labels, if there is one.
    std::optional<double> value(const std::string& name, const labels& wanted = {}) const {
        for (const sample& s : samples)
            if (s.name == name && s.label_values == wanted) return s.value;
        return std::nullopt;
    }
};

// "a\\b\"c\nd" as written between quotes, back to its bytes; false on a bad escape.
inline bool unescape(const std::string& written, std::string& value) {
    value.clear();
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] != '\\') {
            value += written[i];
            continue;
        }
        if (++i == written.size()) return false;
        const char c = written[i];
        if (c == 'n') {
            value += '\n';
        } else if (c == '\\' || c == '"') {
            value += c;
        } else {
            return false;
        }
    }
    return true;
}

// Reads one sample line; an error text when it is not one.
inline std::optional<std::string> read_sample(const std::string& line, sample& s) {
    std::size_t i = line.find_first_of("{ ");
    if (i == std::string::npos) return "no value";
    s.name = line.substr(0, i);
    if (line[i] == '{') {
        ++i;
        while (i < line.size() && line[i] != '}') {
            const std::size_t equals = line.find("=\"", i);
            if (equals == std::string::npos) return "a label without =\"";
            const std::string label = line.substr(i, equals - i);
            std::size_t end = equals + 2;
            while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
            if (end >= line.size()) return "an unended label value";
            std::string value;
            if (!unescape(line.substr(equals + 2, end - equals - 2), value)) return "a bad escape";
            if (!s.label_values.emplace(label, value).second) return "a label given twice";
            i = end + 1;
            if (i < line.size() && line[i] == ',') ++i;
        }
        if (i >= line.size()) return "unended labels";
        ++i;
    }
    if (i >= line.size() || line[i] != ' ') return "no blank before the value";
    const std::string number = line.substr(i + 1);
    char* end = nullptr;
    s.value = std::strtod(number.c_str(), &end);
    if (number.empty() || *end != '\0') return "a value that is no number: " + number;
    return std::nullopt;
}

// True when the sample's metric was declared: under its own name, or as
// the _sum, _count or _bucket of a summary or histogram.
inline bool declared(const text& parsed, const std::string& name) {
    if (parsed.families.count(name) != 0) return true;
    for (const char* suffix : {"_sum", "_count", "_bucket"}) {
        const std::string tail(suffix);
        if (!name.ends_with(tail)) continue;
        const auto f = parsed.families.find(name.substr(0, name.size() - tail.size()));
        if (f != parsed.families.end() && (f->second.type == "summary" || f->second.type == "histogram")) return true;
    }
    return false;
}

inline text parse(const std::string& bytes) {
    text parsed;
    std::istringstream lines(bytes);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            const std::string rest = line.substr(7);
            const std::size_t blank = rest.find(' ');
            family& f = parsed.families[rest.substr(0, blank)];
            const std::string what = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
            if (line[2] == 'H') {
                ++f.help_lines;
                f.help = what;
            } else {
                ++f.type_lines;
                f.type = what;
            }
            continue;
        }
        if (line[0] == '#') continue;
        sample s;
        if (const auto fault = read_sample(line, s)) {
            parsed.faults.push_back(line + ": " + *fault);
            continue;
        }
        if (!declared(parsed, s.name)) parsed.faults.push_back(line + ": a sample before its HELP and TYPE");
        parsed.samples.push_back(std::move(s));
    }
    return parsed;
}

}  // namespace exposition
