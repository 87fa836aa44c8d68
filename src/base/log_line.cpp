#include "base/log_line.hpp"

#include <sys/wait.h>

#include "base/quote.hpp"

namespace expdeployd {

std::string log_line(std::string_view text) {
    std::string line(LOG_MARK);
    line += escape_unprintable(text);
    line += '\n';
    return line;
}

std::string wait_status_text(int wait_status) {
    if (WIFSIGNALED(wait_status)) return "ended by signal " + std::to_string(WTERMSIG(wait_status));
    return "ended " + std::to_string(WEXITSTATUS(wait_status));
}

}  // namespace expdeployd
