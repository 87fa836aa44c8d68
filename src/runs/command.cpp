/*
 * Judges how a command ended: exit status 0 after a stop still counts as failure.
 */
#include "runs/command.hpp"

#include <sys/wait.h>

namespace expdeployd {

bool succeeded(const command_end& end) {
    return end.start_error == 0 && end.await_error == 0 && !end.stopped && WIFEXITED(end.wait_status) &&
           WEXITSTATUS(end.wait_status) == 0;
}

}  // namespace expdeployd
