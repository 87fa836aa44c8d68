#include "experiment/experiment.hpp"

#include <cstdio>

namespace expdeployd {

void free_exp(experiment* exp) noexcept { delete exp; }

exp_ptr new_exp() { return exp_ptr(new experiment()); }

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
           std::to_string(exp.node_count) + " nodes :\n";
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

}  // namespace expdeployd
