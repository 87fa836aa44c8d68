// The events of an experiment that the site hears of, and whoever tells
// the site of them (the notifications).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "deploy/experiment_log.hpp"

namespace expdeployd {

enum class notify_event { started, failed, held, ending, ended, cancelled, withdrawn };

// The experiment an event concerns, as the notify command hears of it.
struct notify_subject {
    std::int32_t exp_id = 0;
    std::string name;
    std::string entry;   // the description's name in the drop folder
    std::string owner;   // the user name of the description's owner; empty when it has none
    std::vector<std::string> hosts;
    std::time_t start = 0;  // the start its description gives
    std::time_t end = 0;    // its booked end
    // What the event tells: the step that failed and how ("push to node2:
    // ended 255"), why it is held, how its playbook ended ("ended 0"), who
    // cancelled or withdrew it; empty when the event tells nothing more.
    std::string status;
    std::string log;  // the experiment's log, as the daemon names it
    // The hosts on which the playbook failed or that it could not reach, as
    // its callback plugin reported them; empty for every other event.
    std::vector<std::string> failed_hosts{};
};

// Whoever tells the site of an experiment's events.
class event_hook {
public:
    virtual ~event_hook() = default;
    // Tells of the event of the experiment and returns at once; faults:
    // what the experiment's other writers found of its log.
    virtual void notify(notify_event event, const notify_subject& subject, log_faults faults = {}) = 0;
};

}  // namespace expdeployd
