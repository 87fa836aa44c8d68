// One descriptor set aside for the moment the process has no other free: the
// listing of the drop folder and the accept of a request must not fail
// because connections or runs have taken every descriptor.
#pragma once

#include <cerrno>
#include <functional>

#include "base/owned_fd.hpp"

namespace expdeployd {

// True when error says that the process (EMFILE) or the system (ENFILE) has
// no descriptor left to give.
inline bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

class spare_descriptor {
public:
    explicit spare_descriptor(bool set_aside_now = true) {
        if (set_aside_now) set_aside();
    }

    bool held() const { return fd_.valid(); }

    // Sets a descriptor aside (open on /dev/null), unless one is already;
    // false when none is held, there being none free.
    bool set_aside();

    // Gives it up: its number is free for whatever opens next.
    void give_up() { fd_.reset(); }

    // Answers make() (a call that opens one descriptor and answers it, or -1
    // with errno set); when that fails for want of a descriptor, gives up the
    // one set aside and answers a second call. The caller sets one aside
    // again once it has closed what it opened.
    int open_with(const std::function<int()>& make);

private:
    owned_fd fd_;
};

}  // namespace expdeployd
