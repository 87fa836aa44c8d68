// The daemon's command line.
#pragma once

#include <string>

#include "deploy/settings.hpp"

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

// The line that follows an error: how to get help.
std::string usage_hint();

}  // namespace expdeployd
