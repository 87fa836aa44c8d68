/*
 * Checks a parsed experiment and lists in words everything that speaks against deploying it. The
 * checks do not stop at the first fault, so the owner can mend all of them at once; an empty list
 * means that none was found. Absent fields are reported by check_missing alone, which is why each
 * later check first asks whether its field is there.
 */
#include "deploy/refusal.hpp"

#include "deploy/quote.hpp"
#include "deploy/schedule.hpp"

namespace expdeployd {

namespace {

bool has_zero_byte(const std::string& text) { return text.find('\0') != std::string::npos; }

// White space of any kind would split the host into several words in the
// inventory, and a leading '-' would make it an option of ssh.
bool unfit_host(const std::string& host) {
    return host.find_first_of(" \t\r\v\f") != std::string::npos || host.front() == '-';
}

// A ".." component would lead out of the files root.
bool leaves_files_root(std::string_view dir) {
    // Compares whole components: "a/../b" yields "a", then "..", and is refused, while "a..b" and
    // "..." pass. A ".." is refused even where the path would stay inside the root, as in "a/..".
    while (!dir.empty()) {
        const std::size_t slash = dir.find('/');
        if (dir.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) break;
        dir.remove_prefix(slash + 1);
    }
    return false;
}

void check_missing(const experiment& exp, std::vector<std::string>& reasons) {
    std::string missing;
    const auto need = [&](bool given, const char* key) {
        if (given) return;
        if (!missing.empty()) missing += ", ";
        missing += key;
    };
    // An id that is out of range was given, so it is not called missing; it gets its own reason
    // later.
    need(exp.exp_id.has_value() || exp.exp_id_out_of_range, "exp_id");
    need(exp.date.has_value(), "date");
    need(exp.time.has_value(), "time");
    need(exp.name.has_value(), "name");
    need(exp.dir.has_value(), "dir");
    need(exp.arch.has_value(), "arch");
    // Only arch "arm" needs a file. An absent arch also compares unequal to "arm", so then arch is
    // listed as missing and file is not.
    need(exp.file.has_value() || exp.arch != "arm", "file");
    // All absent keys share one reason, such as "missing date, name".
    if (!missing.empty()) reasons.push_back("missing " + missing);
}

}  // namespace

std::vector<std::string> refusal_reasons(const experiment& exp) {
    std::vector<std::string> reasons;
    check_missing(exp, reasons);
    if (exp.exp_id_out_of_range) reasons.push_back("exp_id lies outside the signed 32-bit range");
    if (exp.time && !parse_duration(*exp.time))
        reasons.push_back("time \"" + *exp.time +
                          "\" is not hours:minutes, or its seconds do not fit in 32 bits");
    if (exp.too_many_nodes) reasons.push_back("more than 128 hosts");
    if (exp.overfull_host)
        reasons.push_back("more than 8 configuration lines for host \"" + *exp.overfull_host + "\"");

    // Pointers to the fields, so that one loop serves all six without copying them; the key is the
    // name shown in the reason.
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"date", &exp.date}, {"file", &exp.file}, {"time", &exp.time},
        {"name", &exp.name}, {"arch", &exp.arch}, {"dir", &exp.dir}};
    for (const auto& [key, text] : texts)
        if (*text && has_zero_byte(**text)) reasons.push_back(std::string(key) + " holds a zero byte");
    if (exp.dir && !is_valid_utf8(*exp.dir)) reasons.push_back("dir is not valid UTF-8");
    if (exp.dir && leaves_files_root(*exp.dir))
        reasons.push_back("dir \"" + *exp.dir + "\" leads outside the files root");

    for (int i = 0; i < exp.node_count; ++i) {
        const exp_node& node = exp.nodes[i];
        if (has_zero_byte(node.host)) {
            // The host is left out of this reason, as its zero byte would end up in the text. The
            // else keeps a host to one reason about its form.
            reasons.push_back("a host holds a zero byte");
        } else if (unfit_host(node.host)) {
            reasons.push_back("host \"" + node.host + "\" holds white space or begins with '-'");
        }
        // One reason per bad line, so two such lines of a host give the same reason twice.
        for (int j = 0; j < node.config_line_count; ++j)
            if (has_zero_byte(node.config_lines[j]))
                reasons.push_back("a configuration line of host \"" + node.host +
                                  "\" holds a zero byte");
    }
    return reasons;
}

}  // namespace expdeployd
