// expdeployd: deploys the experiments described in ./toflash/ once their
// start time has come. Takes no arguments and reads no configuration.
#include "scan.hpp"

int main(int, char**) {
    expdeployd::run_daemon(expdeployd::deploy_settings{});
}
