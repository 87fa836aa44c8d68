/*
 * Turns the words given to expnode into a checked command, that command into the one line sent to
 * the daemon, and the daemon's answer into an exit status; it also words the list of drained
 * nodes. The checks in read_command are what let request_line simply join the parts: no node holds
 * a space or a control byte and no reason holds a control byte, so spaces, the tab and the line
 * break can serve as separators.
 */
#include "expnode/command.hpp"

#include "base/quote.hpp"
#include "bed/drain.hpp"

namespace expnode {

namespace {

// Without the cast, a platform with signed char would see bytes from 0x80 up, as in UTF-8 text, as
// negative and count them as control bytes.
bool has_control_byte(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

std::optional<command> read_command(std::span<const std::string> words, const std::optional<std::string>& reason,
                                    std::string& error) {
    if (words.empty()) {
        error = "say drain, resume or list";
        return std::nullopt;
    }
    command asked;
    const std::string& first = words.front();
    if (first == "drain") asked.what = verb::drain;
    else if (first == "resume") asked.what = verb::resume;
    else if (first == "list") asked.what = verb::list;
    else {
        error.assign(1, '\'');
        error += expdeployd::escape_unprintable(first);
        error += "' is neither drain, resume nor list";
        return std::nullopt;
    }
    asked.nodes.assign(words.begin() + 1, words.end());
    if (asked.what == verb::list) {
        if (!asked.nodes.empty() || reason) {
            error = "list takes no node and no --reason";
            return std::nullopt;
        }
        return asked;
    }
    if (asked.nodes.empty()) {
        error = first + ": no node named";
        return std::nullopt;
    }
    // A space would split one name in two on the request line, and a tab or line break would end
    // the list of nodes early.
    for (const std::string& node : asked.nodes)
        if (node.empty() || node.find(' ') != std::string::npos || has_control_byte(node)) {
            error.assign(1, '\'');
            error += expdeployd::escape_unprintable(node);
            error += "' is no node name";
            return std::nullopt;
        }
    if (asked.what == verb::resume && reason) {
        error = "resume takes no --reason";
        return std::nullopt;
    }
    if (asked.what == verb::drain) {
        // A reason made of spaces alone counts as none given.
        if (!reason || reason->find_first_not_of(' ') == std::string::npos) {
            error = "drain needs a --reason, for those whose experiments it holds";
            return std::nullopt;
        }
        if (has_control_byte(*reason)) {
            error = "the --reason is one line of text, without control bytes";
            return std::nullopt;
        }
        asked.reason = *reason;
    }
    return asked;
}

// Expects a drain or resume that read_command has accepted. Nodes n1 and n2 with the reason "fan
// broken" give "drain n1 n2", a tab, "fan broken" and a line break.
std::string request_line(const command& asked) {
    std::string line = asked.what == verb::drain ? "drain" : "resume";
    for (const std::string& node : asked.nodes) line.append(" ").append(node);
    if (asked.what == verb::drain) line.append("\t").append(asked.reason);
    return line + "\n";
}

// One line that starts otherwise, an empty one included, decides the whole status: "drained n1"
// followed by a refusal of n2 gives status_not_done although n1 was drained.
int exit_status(std::string_view answer) {
    if (answer.empty()) return status_not_done;
    while (!answer.empty()) {
        const std::size_t end = answer.find('\n');
        const std::string_view line = answer.substr(0, end);
        if (!line.starts_with("drained ") && !line.starts_with("resumed ")) return status_not_done;
        // A last line without a line break gives npos; adding 1 to that would wrap to 0, remove
        // nothing and loop for ever, so the rest is removed whole.
        answer.remove_prefix(end == std::string_view::npos ? answer.size() : end + 1);
    }
    return status_done;
}

std::string list_text(std::span<const expdeployd::node_drain> drains) {
    if (drains.empty()) return "no node is drained\n";
    std::string text;
    for (const expdeployd::node_drain& drain : drains) text += expdeployd::drain_line(drain) + "\n";
    return text;
}

}  // namespace expnode
