/*
 * Raises the soft descriptor limit to the hard one and counts the descriptors still free under it.
 */
#include "runs/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace expdeployd {

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int free_descriptors() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    int open_now = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr) ++open_now;
        closedir(fds);
        // With 0, 1 and 2 open the listing yields six entries, so 3 remain; a soft limit of 1024
        // then leaves 1021.
        open_now -= 3;  // ".", ".." and the listing's own
    }
    const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur;
    return static_cast<int>(std::min<rlim_t>(soft, 1 << 20)) - open_now;
}

}  // namespace expdeployd
