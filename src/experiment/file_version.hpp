// What a file of the drop folder looked like when the daemon last looked at
// it: what tells the scans that a description changed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

namespace expdeployd {

struct file_version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const file_version& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
               ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
    }
};

// The version of the file that st describes.
inline file_version version_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace expdeployd
