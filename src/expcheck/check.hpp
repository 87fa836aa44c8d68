// expcheck: reads a description the way the daemon does and says what the
// daemon will make of it, line by line.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.hpp"
#include "expcheck/diagnostic.hpp"
#include "expcheck/suggest.hpp"
#include "expcheck/text.hpp"
#include "experiment/experiment.hpp"
#include "experiment/host.hpp"

namespace expcheck {

// Where a node of the record came from: the description line of its first
// mention, and the line of each of its configuration lines.
struct node_origin {
    int host_line = 0;
    std::vector<int> config_line_lines;
};

struct check_result {
    std::string entry_name;
    expdeployd::exp_ptr record;
    std::vector<node_origin> nodes;        // one per node of the record
    std::vector<diagnostic> diagnostics;   // ordered by line, whole-file ones first
    bool refused = false;                  // the daemon would not deploy it
};

struct check_options {
    std::time_t now = 0;        // the start is compared with this time
    bool past_allowed = false;  // a start that has passed is no error
    std::string path;           // the file as named to expcheck, for commands to paste; the entry name when empty
    expdeployd::controller_names own{};  // this machine's names, which no host may be
};

// Checks the description held in bytes, as if dropped under entry_name.
check_result check_description(std::string_view entry_name, std::string_view bytes,
                               const check_options& options = {});

// Whether any diagnostic of the result is an error.
bool has_error(const check_result& result);

// "FILE:LINE: error: text", or "FILE: error: text" for the whole file, the
// file shown escaped.
std::string format_diagnostic(std::string_view file, const diagnostic& diag);

// What the daemon will do with the description: the record's dump, the
// start, the duration, the nodes and the compile step.
std::string format_report(std::string_view file, const check_result& result, std::time_t now,
                          const expdeployd::deploy_settings& settings = {});

// The text of expcheck --help.
std::string_view help_text();

}  // namespace expcheck
