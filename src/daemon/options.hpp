// The daemon's command line.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/settings.hpp"

namespace expdeployd {

struct options_result {
    enum class action { run, help, version, error };
    action what = action::run;
    deploy_settings settings;
    // For action::error: one line naming the option and what is wrong with it.
    std::string error;
};

// Reads argv into settings that start from the built-in defaults; never
// prints and never exits.
options_result parse_options(int argc, char* const argv[]);

// The text that --help prints: usage, every option and its default.
std::string help_text();

// Makes the settings whole for a run: paths that other programs are given
// (files root, playbook, inventory folder) made absolute against
// working_dir. An error line when they cannot work: the deploy account does
// not exist.
std::optional<std::string> complete_settings(deploy_settings& settings, const std::string& working_dir,
                                             const std::function<bool(const std::string&)>& account_exists);

// The daemon's first line: its version, its drop, log and inventory
// folders made absolute against working_dir, and every other setting that
// differs from its built-in default, as the option that sets it
// ("--scan-interval=1"). settings are complete (complete_settings).
std::string start_line(const deploy_settings& settings, const std::string& working_dir);

// The line that follows an error: how to get help.
std::string usage_hint();

}  // namespace expdeployd
