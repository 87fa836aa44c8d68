/*
 * Settles which keeper program to use: a given path goes back unchecked, then places relative to
 * the running program are tried, and the compiled-in folder is the unchecked last resort.
 */
#include "runs/keeper_path.hpp"

#include <unistd.h>

#include <climits>

#include "runs/keeper_protocol.hpp"

#ifndef EXPDEPLOYD_LIBEXEC_DIR
#define EXPDEPLOYD_LIBEXEC_DIR "/usr/libexec/expdeployd"
#endif

namespace expdeployd {

std::string find_keeper(const std::string& given) {
    if (!given.empty()) return given;
    char self[PATH_MAX];
    // readlink adds no terminating zero, so the path is built from length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        // Beside the daemon in a build tree; under PREFIX/libexec for one installed in PREFIX/sbin.
        const std::string self_path(self, static_cast<std::size_t>(length));
        // Keeps the slash: /opt/sbin/expdeployd gives /opt/sbin/, to which both candidates are
        // appended.
        const std::string folder = self_path.substr(0, self_path.rfind('/') + 1);
        for (const std::string& candidate : {folder + std::string(KEEPER_NAME),
                                             folder + "../libexec/expdeployd/" + std::string(KEEPER_NAME)})
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string(EXPDEPLOYD_LIBEXEC_DIR) + "/" + std::string(KEEPER_NAME);
}

}  // namespace expdeployd
