/*
 * Holds a /dev/null descriptor in reserve and closes it so that one failed open can be tried
 * again.
 */
#include "base/spare_descriptor.hpp"

#include <fcntl.h>

namespace expdeployd {

bool spare_descriptor::set_aside() {
    if (!fd_.valid()) fd_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    return fd_.valid();
}

int spare_descriptor::open_with(const std::function<int()>& make) {
    const int fd = make();
    // errno is read straight after make(), before another call can overwrite it.
    if (fd >= 0 || !out_of_descriptors(errno) || !fd_.valid()) return fd;
    give_up();
    return make();
}

}  // namespace expdeployd
