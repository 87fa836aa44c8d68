#include "experiment/experiment.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "base/plural.hpp"
#include "experiment/keys.hpp"

namespace expdeployd {

namespace {

// The last released record, kept for the next new_exp: a scan reads one
// description after another, and building a record from nothing constructs
// and later destroys MAX_NODES nodes of MAX_CONFIG_LINES + 1 texts each.
thread_local std::unique_ptr<experiment> spare;

// Empties a text; one held outside the string itself is given back.
void release(std::string& text) noexcept {
    if (text.capacity() > std::string().capacity()) {
        std::string().swap(text);
    } else {
        text.clear();
    }
}

// Gives a released record the state of a new one, releasing every text it
// holds. Only the first node_count nodes are in use, and only they are
// cleared: a node past them is never written.
void clear_exp(experiment& exp) noexcept {
    exp.exp_id.reset();
    for_each_text_field(exp, [](const description_key&, std::optional<std::string>& text) { text.reset(); });
    exp.exp_id_out_of_range = false;
    exp.exp_id_without_digits = false;
    exp.too_many_nodes = false;
    exp.overfull_host.reset();
    exp.too_large = false;
    for (int i = 0; i < std::clamp(exp.node_count, 0, MAX_NODES); ++i) {
        exp_node& node = exp.nodes[i];
        release(node.host);
        for (std::string& line : node.config_lines) release(line);
        node.config_line_count = 0;
    }
    exp.node_count = 0;
}

}  // namespace

void free_exp(experiment* exp) noexcept {
    if (exp == nullptr) return;
    if (spare) {
        delete exp;
        return;
    }
    clear_exp(*exp);
    spare.reset(exp);
}

exp_ptr new_exp() {
    if (spare) return exp_ptr(spare.release());
    return exp_ptr(new experiment());
}

namespace {

const std::string& or_unset(const std::optional<std::string>& text) {
    static const std::string unset = "(unset)";
    return text ? *text : unset;
}

}  // namespace

std::string format_exp(const experiment& exp) {
    std::string out = "== EXP[";
    out += exp.exp_id ? std::to_string(*exp.exp_id) : "(unset)";
    out += "] : " + or_unset(exp.name) + " ==\n";
    out += or_unset(exp.date) + " during " + or_unset(exp.time) + " with the file " +
           or_unset(exp.file) + " (" + or_unset(exp.arch) + ") on the " +
           counted(exp.node_count, "node", "nodes") + " :\n";
    for (int i = 0; i < exp.node_count; ++i) {
        const exp_node& node = exp.nodes[i];
        out += "* " + node.host + "\n";
        for (int j = 0; j < node.config_line_count; ++j) out += "    - " + node.config_lines[j] + "\n";
    }
    return out;
}

void print_exp(const experiment& exp) {
    const std::string dump = format_exp(exp);
    std::fwrite(dump.data(), 1, dump.size(), stdout);
}

std::optional<std::int32_t> exp_id_in(const experiment& exp) {
    if (!exp.exp_id || exp.exp_id_out_of_range) return std::nullopt;
    return exp.exp_id;
}

}  // namespace expdeployd
