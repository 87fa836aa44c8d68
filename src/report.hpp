// The one way the daemon writes a line on standard error.
#pragma once

#include <string_view>

namespace expdeployd {

enum class severity {
    error,    // a command failed, could not start or be awaited; a rename, an inventory, the
              // drop folder, its lock or the command line failed
    warning,  // a description was refused, could not be opened or read, or changed while deployed
};

// Writes text and a line break on standard error, in one write.
void report(severity level, std::string_view text);

}  // namespace expdeployd
