// expdeployd: deploys the experiments described in the drop folder once their
// start time has come. Every setting has a built-in default; options change them.
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "base/libsystemd.hpp"
#include "base/report.hpp"
#include "daemon/options.hpp"
#include "daemon/scan.hpp"
#include "daemon/status_page_writer.hpp"

// Turns the command line into settings, completes them and hands them to the daemon loop, with
// exit codes that tell the outcomes apart. Help and version text go to stdout and end with 0, a
// bad command line ends with 2, and settings that cannot be completed end with 1. The settings
// must be completed before the start line is written, because that line compares paths already
// made absolute.
int main(int argc, char** argv) {
    expdeployd::use_systemd(expdeployd::libsystemd_calls());
    const expdeployd::options_result options = expdeployd::parse_options(argc, argv);
    switch (options.what) {
        case expdeployd::options_result::action::help:
            std::fputs(expdeployd::help_text().c_str(), stdout);
            return 0;
        case expdeployd::options_result::action::version:
            std::puts("expdeployd " EXPDEPLOYD_VERSION);
            return 0;
        case expdeployd::options_result::action::error: {
            std::string hint = expdeployd::usage_hint();
            // The hint ends with a line break for plain printing; as a report it goes out without
            // one.
            if (hint.ends_with('\n')) hint.pop_back();
            expdeployd::report(expdeployd::severity::error, "expdeployd: " + options.error);
            expdeployd::report(expdeployd::severity::error, hint);
            return 2;
        }
        case expdeployd::options_result::action::run:
            break;
    }
    expdeployd::deploy_settings settings = options.settings;
    char here[PATH_MAX];
    // If the working folder cannot be read, "." stands in, and paths built on it stay relative.
    const std::string working_dir = getcwd(here, sizeof here) != nullptr ? here : ".";
    const auto account_exists = [](const std::string& name) { return getpwnam(name.c_str()) != nullptr; };
    if (const auto error = expdeployd::complete_settings(settings, working_dir, account_exists)) {
        expdeployd::report(expdeployd::severity::error, "expdeployd: " + *error);
        return 1;
    }
    expdeployd::report(expdeployd::severity::info, expdeployd::start_line(settings, working_dir));
    // The callback holds page by reference, so page is declared here to outlive run_daemon.
    expdeployd::status_page_writer page;
    expdeployd::run_daemon(settings, [&page](expdeployd::daemon_state& state, const expdeployd::deploy_settings& now) {
        page.after_scan(state, now);
    });
}
