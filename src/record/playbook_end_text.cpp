#include "record/playbook_end_text.hpp"

#include "base/log_line.hpp"

namespace expdeployd {

std::string playbook_end_text(playbook_end_kind how, const std::optional<int>& wait_status,
                              const std::optional<std::string>& cancelled_by) {
    const std::string code = wait_status ? wait_status_text(*wait_status) : std::string("ended, its status unknown");
    switch (how) {
        case playbook_end_kind::no_end_recorded:
            return "no end recorded";
        case playbook_end_kind::booked_end:
            return "ended at its booked end: " + code;
        case playbook_end_kind::cancelled:
            return (cancelled_by ? "cancelled by " + *cancelled_by : std::string("cancelled")) + ": " + code;
        case playbook_end_kind::ended:
            break;
    }
    return code;
}

}  // namespace expdeployd
