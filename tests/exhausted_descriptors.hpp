// The process with no descriptor left to open: its soft limit lowered to just
// above the descriptors it holds, and the rest taken up by /dev/null.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

class exhausted_descriptors {
public:
    // Leaves free the given number of descriptors, the lowest ones at the limit.
    explicit exhausted_descriptors(int left_free = 0) {
        if (getrlimit(RLIMIT_NOFILE, &old_) != 0) throw std::runtime_error("getrlimit failed");
        int highest = 2;
        if (DIR* fds = opendir("/proc/self/fd")) {
            while (const dirent* entry = readdir(fds))
                if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
            closedir(fds);
        }
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(highest) + 1 + 16;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit failed");
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
        for (int i = 0; i < left_free && !taken_.empty(); ++i) {
            close(taken_.back());
            taken_.pop_back();
        }
    }
    ~exhausted_descriptors() {
        for (const int fd : taken_) close(fd);
        setrlimit(RLIMIT_NOFILE, &old_);
    }
    exhausted_descriptors(const exhausted_descriptors&) = delete;
    exhausted_descriptors& operator=(const exhausted_descriptors&) = delete;

private:
    rlimit old_{};
    std::vector<int> taken_;
};

}  // namespace testing_support
