// expq: lists the descriptions in the drop folder as the daemon sees them,
// how each deployed one went, and the ones that clash.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "deploy/settings.hpp"
#include "expq/folder.hpp"
#include "expq/listing.hpp"
#include "expq/queue.hpp"

namespace {

using namespace expdeployd;

constexpr int status_ok = 0;
constexpr int status_clash = 1;
constexpr int status_usage = 2;

const char usage[] =
    "usage: expq [--json] [--drop-dir DIR] [--log-dir DIR]\n"
    "Lists the experiment descriptions in the drop folder as expdeployd sees them, sorted by\n"
    "start time: waiting, due, settling (changed too recently to be read yet), refused (with\n"
    "the reasons) or started (with its pushes and how its playbook ended), and the ones that\n"
    "clash: the same host in overlapping windows, or an id another one already uses.\n"
    "\n"
    "      --json            one JSON array, one object per description\n"
    "  -d, --drop-dir DIR    the drop folder (./toflash/)\n"
    "  -l, --log-dir DIR     the experiments' logs (./logs/)\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n"
    "\n"
    "Exit status: 0, 1 when a clash or a refused description is listed, 2 on a usage error\n"
    "or when the drop folder cannot be read.\n";

}  // namespace

int main(int argc, char** argv) {
    enum { opt_json = 256 };
    const option long_options[] = {
        {"json", no_argument, nullptr, opt_json},
        {"drop-dir", required_argument, nullptr, 'd'},
        {"log-dir", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    deploy_settings settings;
    bool json = false;
    opterr = 0;
    for (int id; (id = getopt_long(argc, argv, "+d:l:hV", long_options, nullptr)) != -1;) {
        switch (id) {
            case opt_json:
                json = true;
                break;
            case 'd':
                settings.drop_dir = with_slash(optarg);
                break;
            case 'l':
                settings.log_dir = with_slash(optarg);
                break;
            case 'h':
                std::fputs(usage, stdout);
                return status_ok;
            case 'V':
                std::puts("expq " EXPDEPLOYD_VERSION);
                return status_ok;
            default:
                std::fprintf(stderr, "expq: %s: %s\n", argv[optind - 1],
                             id == ':' ? "missing value" : "unknown option");
                std::fputs("usage: expq [--json] [--drop-dir DIR] [--log-dir DIR]  (expq --help tells more)\n", stderr);
                return status_usage;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "expq: unexpected argument %s\n", argv[optind]);
        return status_usage;
    }
    const std::time_t now = std::time(nullptr);
    std::vector<queue_entry> entries;
    if (!read_queue(settings, now, entries)) {
        std::fprintf(stderr, "expq: cannot list the drop folder %s: %s\n", settings.drop_dir.c_str(),
                     std::strerror(errno));
        return status_usage;
    }
    mark_clashes(entries);
    const std::string out = json ? listing_json(entries) : listing_text(entries, now);
    std::fwrite(out.data(), 1, out.size(), stdout);
    for (const queue_entry& item : entries)
        if (!item.clashes.empty() || item.state == queue_state::refused) return status_clash;
    return status_ok;
}
