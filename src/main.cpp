// expdeployd: deploys the experiments described in ./toflash/ once their
// start time has come. Takes no arguments and reads no configuration.
#include <csignal>
#include <cstdio>

#include "config/constants.hpp"
#include "scan.hpp"

int main(int, char**) {
    // Line-buffered even into a file, so every message is out before a child starts.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A push whose ssh exits without reading its input must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    expdeployd::run_scans(expdeployd::deploy_settings{}, expdeployd::SCAN_INTERVAL_SECONDS);
}
