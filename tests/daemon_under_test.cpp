// The daemon with its files moved under a scratch directory and a shorter
// pause, for tests of the whole process. Usage: daemon_under_test ROOT SECONDS
#include <cstdlib>
#include <string>

#include "scan.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string root = argv[1];
    expdeployd::deploy_settings settings;
    settings.files_root = root + "/files/";
    settings.playbook_path = root + "/playbook.yml";
    settings.inventory_path_format = root + "/ansible/exp_%d.hosts";
    expdeployd::run_daemon(settings, std::atoi(argv[2]));
}
