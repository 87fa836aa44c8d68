// expdeployd-keeper: keeps one background run of the daemon (see
// runs/keeper_protocol.hpp). Started by the daemon only.
#include <csignal>
#include <string>
#include <vector>

#include "base/report.hpp"
#include "keeper/keeper.hpp"
#include "runs/keeper_protocol.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    const std::optional<expdeployd::keeper_request> request = expdeployd::parse_keeper_args(args, error);
    if (!request) {
        expdeployd::report(expdeployd::severity::error, "expdeployd-keeper: " + error);
        return 2;
    }
    const int status = expdeployd::keep_run(*request);
    if (status < 0) return 127;
    expdeployd::exit_like(status);
}
