// Runs one scan of the drop folder under the directory given as its argument,
// then prints the peak resident memory of this process (VmHWM, in KiB).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "daemon/scan.hpp"

int main(int argc, char** argv) {
    if (argc != 2 || chdir(argv[1]) != 0) {
        std::fprintf(stderr, "usage: bench_scan_peak DIR (DIR holds toflash/)\n");
        return 2;
    }
    expdeployd::deploy_settings settings;
    settings.files_root = std::string(argv[1]) + "/files/";
    settings.inventory_path_format = std::string(argv[1]) + "/exp_%d.hosts";
    // Freshly written descriptions are read at once, as the scan benchmark reads them.
    settings.settle_seconds = 0;
    settings.state_dir = std::string(argv[1]) + "/state/";
    expdeployd::daemon_state memory(settings);
    expdeployd::check_files(memory, settings);

    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            std::printf("%ld\n", std::stol(line.substr(6)));
            return 0;
        }
    }
    std::fprintf(stderr, "bench_scan_peak: no VmHWM in /proc/self/status\n");
    return 1;
}
