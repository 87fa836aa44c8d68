// A file descriptor closed however its scope is left, an exception included.
#pragma once

#include <unistd.h>

namespace expdeployd {

class owned_fd {
public:
    // Takes fd, which may be -1 for none.
    explicit owned_fd(int fd) : fd_(fd) {}
    ~owned_fd() {
        if (fd_ >= 0) close(fd_);
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace expdeployd
