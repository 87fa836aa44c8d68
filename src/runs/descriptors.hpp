// The process's room for descriptors, which bounds how many children it
// runs at once: each holds a pidfd and the daemon's ends of its pipes.
#pragma once

namespace expdeployd {

// Sets the soft limit of open descriptors to the hard one, as a daemon that
// runs many children at once does.
void raise_descriptor_limit();

// How many more descriptors the process can open now.
int free_descriptors();

}  // namespace expdeployd
