// The in-memory record of one experiment description.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/constants.hpp"

namespace expdeployd {

struct exp_node {
    std::string host;
    std::array<std::string, MAX_CONFIG_LINES> config_lines;
    std::int32_t config_line_count = 0;
};

// A field that the description never gave is an empty optional.
struct experiment {
    std::optional<std::int32_t> exp_id;
    std::int32_t node_count = 0;
    std::optional<std::string> date;
    std::optional<std::string> file;
    std::optional<std::string> time;
    std::optional<std::string> name;
    std::optional<std::string> arch;
    std::optional<std::string> dir;
    std::array<exp_node, MAX_NODES> nodes;

    // What the description asked for that the record cannot hold. The reader
    // keeps the record within its limits and notes here what it left out.
    bool exp_id_out_of_range = false;
    bool exp_id_without_digits = false;  // it held no number, which reads as 0
    bool too_many_nodes = false;
    std::optional<std::string> overfull_host;  // first host given more than MAX_CONFIG_LINES lines
    bool too_large = false;                    // the file held more than MAX_DESCRIPTION_BYTES
};

// Releases a record and every text it owns.
void free_exp(experiment* exp) noexcept;

struct exp_releaser {
    void operator()(experiment* exp) const noexcept { free_exp(exp); }
};

// Owner of one record; releasing it goes through free_exp.
using exp_ptr = std::unique_ptr<experiment, exp_releaser>;

// A new, empty record: no fields given, no nodes.
exp_ptr new_exp();

// Writes a readable dump of the record to standard output.
void print_exp(const experiment& exp);

// The dump that print_exp writes.
std::string format_exp(const experiment& exp);

// The id the description gives, when it gives one that fits.
std::optional<std::int32_t> exp_id_in(const experiment& exp);

}  // namespace expdeployd
