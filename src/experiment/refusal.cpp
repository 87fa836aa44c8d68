/*
 * Judges a filled experiment record and gathers the reasons not to deploy it as a list of
 * refusals, each with a kind, a subject and a readable message. find_refusals goes through the
 * record in a fixed order: size, missing keys, then the values of single keys, then the nodes. It
 * changes nothing in the record and relies on the flags the reader left there, such as
 * exp_id_out_of_range and overfull_host, for what the record could not hold. The refusals that
 * need knowledge from outside the record, such as a site's node list, have builders of their own
 * for the caller, and join_messages turns a list into one line.
 */
#include "experiment/refusal.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/constants.hpp"
#include "base/quote.hpp"
#include "experiment/host.hpp"
#include "experiment/keys.hpp"
#include "experiment/schedule.hpp"

namespace expdeployd {

namespace {

bool has_zero_byte(const std::string& text) { return text.find('\0') != std::string::npos; }

// White space of any kind would split the host into several words in the
// inventory, and a leading '-' would make it an option of ssh. Which of the
// two, or nothing.
std::optional<std::string> unfit_host(const std::string& host) {
    // A line break is not listed because the reader ends a line at it, so no host cut from a
    // description holds one.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    if (std::any_of(host.begin(), host.end(), blank)) return "holds white space";
    // front() needs a host that is not empty; the reader keeps to this by taking no entry without
    // a host.
    if (host.front() == '-') return "begins with '-'";
    return std::nullopt;
}

// A time that parse_duration refuses: not hours:minutes in shape, or too many seconds.
std::string time_fault(std::string_view time) {
    // Meant only for a time already refused, so whatever has the right shape is put down to its
    // size. Leading colons are skipped: ":5:30" has its separator at index 2 and passes as a
    // shape, while "12:" has nothing after the colon and "::" has no hours.
    const std::size_t start = time.find_first_not_of(':');
    const std::size_t colon = start == std::string_view::npos ? start : time.find(':', start);
    if (colon == std::string_view::npos || colon + 1 == time.size()) return "is not hours:minutes";
    return "is more seconds than fit in 32 bits";
}

// A ".." component would lead out of the files root.
bool leaves_files_root(std::string_view dir) {
    // Compares whole components, so "a/../b" is caught at its second one although it would stay
    // inside, and "..a/b" passes.
    while (!dir.empty()) {
        const std::size_t slash = dir.find('/');
        if (dir.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) break;
        dir.remove_prefix(slash + 1);
    }
    return false;
}

void check_missing(const experiment& exp, std::vector<refusal>& refusals) {
    std::string missing;
    const auto need = [&](bool given, const char* key) {
        if (given) return;
        if (!missing.empty()) missing += ", ";
        missing += key;
    };
    // A number out of range counts as given, since it gets a refusal of its own.
    need(exp.exp_id.has_value() || exp.exp_id_out_of_range, "exp_id");
    need(exp.date.has_value(), "date");
    need(exp.time.has_value(), "time");
    need(exp.name.has_value(), "name");
    need(exp.dir.has_value(), "dir");
    need(exp.arch.has_value(), "arch");
    // With arch missing the comparison with "arm" is unequal too, so file is asked for only once
    // arch is known to be "arm".
    need(exp.file.has_value() || exp.arch != "arm", "file");
    if (!missing.empty()) refusals.push_back({refusal_kind::missing_keys, missing, "missing " + missing});
}

}  // namespace

refusal too_large_refusal() {
    return {refusal_kind::too_large, "",
            "larger than " + std::to_string(MAX_DESCRIPTION_BYTES / (1024 * 1024)) + " MiB"};
}

refusal name_too_long_refusal(std::string name) {
    return {refusal_kind::name_too_long, std::move(name),
            "its name is longer than " + std::to_string(MAX_DESCRIPTION_NAME) +
                " bytes, so it could not be marked started"};
}

refusal unlisted_host_refusal(std::string host, std::string_view list_path) {
    // Built before host is moved from in the return below.
    std::string message = "host \"" + host + "\" is not a node of this bed (not in the node list " +
                          std::string(list_path) + ")";
    return {refusal_kind::unlisted_host, std::move(host), std::move(message)};
}

std::vector<refusal> find_refusals(const experiment& exp, const controller_names& own) {
    std::vector<refusal> refusals;
    const auto refuse = [&](refusal_kind kind, std::string subject, std::string message) {
        refusals.push_back({kind, std::move(subject), std::move(message)});
    };
    // What was read of it is only its beginning.
    if (exp.too_large) {
        refusals.push_back(too_large_refusal());
        return refusals;
    }
    check_missing(exp, refusals);
    // A value such as "abc" is read as 0 and so is not missing; only the flag tells it from a
    // written 0.
    if (exp.exp_id_out_of_range)
        refuse(refusal_kind::exp_id_out_of_range, "exp_id", "exp_id lies outside the signed 32-bit range");
    else if (exp.exp_id && exp.exp_id_without_digits)
        refuse(refusal_kind::exp_id_not_a_number, "exp_id", "exp_id holds no number");
    if (exp.time && !parse_duration(*exp.time))
        refuse(refusal_kind::bad_time, "time",
               "time \"" + *exp.time + "\" " + time_fault(*exp.time));
    if (exp.too_many_nodes) refuse(refusal_kind::too_many_hosts, "nodes", "more than 128 hosts");
    // The reader remembers just the first host that overflowed, so further ones go unnamed here.
    if (exp.overfull_host)
        refuse(refusal_kind::too_many_lines, *exp.overfull_host,
               "more than 8 configuration lines for host \"" + *exp.overfull_host + "\"");

    for_each_text_field(exp, [&](const description_key& key, const std::optional<std::string>& text) {
        if (text && has_zero_byte(*text))
            refuse(refusal_kind::zero_byte, std::string(key.name), std::string(key.name) + " holds a zero byte");
    });
    if (exp.dir && !is_valid_utf8(*exp.dir)) refuse(refusal_kind::dir_not_utf8, "dir", "dir is not valid UTF-8");
    // A dir such as "/../x" is reported as absolute only.
    if (exp.dir && exp.dir->starts_with('/'))
        refuse(refusal_kind::dir_absolute, "dir", "dir \"" + *exp.dir + "\" is absolute, not a directory under the files root");
    else if (exp.dir && leaves_files_root(*exp.dir))
        refuse(refusal_kind::dir_outside_root, "dir", "dir \"" + *exp.dir + "\" leads outside the files root");
    if (exp.file && (exp.file->find('/') != std::string::npos || *exp.file == ".."))
        refuse(refusal_kind::file_not_a_name, "file",
               "file \"" + *exp.file + "\" is not a file name in dir (it holds '/' or is \"..\")");

    for (int i = 0; i < exp.node_count; ++i) {
        const exp_node& node = exp.nodes[i];
        // At most one refusal for the host itself, from the first test that fails. The zero byte
        // comes first because the later messages quote the host.
        if (has_zero_byte(node.host)) {
            refuse(refusal_kind::zero_byte_in_host, node.host, "a host holds a zero byte");
        } else if (const auto unfit = unfit_host(node.host)) {
            refuse(refusal_kind::unfit_host, node.host, "host \"" + node.host + "\" " + *unfit);
        } else if (const auto fault = host_form_fault(node.host)) {
            refuse(refusal_kind::not_a_host, node.host, "host \"" + node.host + "\" " + *fault);
        } else if (const auto why = names_controller(node.host, own)) {
            refuse(refusal_kind::controller_host, node.host,
                   "host \"" + node.host + "\" is the controller itself (" + *why + ")");
        }
        // Checked whatever the host's own result, with one refusal for each line at fault.
        for (int j = 0; j < node.config_line_count; ++j)
            if (has_zero_byte(node.config_lines[j]))
                refuse(refusal_kind::zero_byte_in_line, node.host,
                       "a configuration line of host \"" + node.host + "\" holds a zero byte");
    }
    return refusals;
}

std::string join_messages(const std::vector<refusal>& refusals) {
    std::string text;
    for (const refusal& found : refusals) {
        if (!text.empty()) text += "; ";
        text += found.message;
    }
    return text;
}

}  // namespace expdeployd
