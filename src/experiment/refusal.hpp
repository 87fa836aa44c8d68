// Why the daemon will not deploy a description as written.
#pragma once

#include <string>
#include <vector>

#include "experiment/experiment.hpp"
#include "experiment/host.hpp"

namespace expdeployd {

enum class refusal_kind {
    missing_keys,         // subject: the missing keys, ", " between each two
    exp_id_out_of_range,  // subject: "exp_id"
    bad_time,             // subject: "time"
    too_many_hosts,       // subject: "nodes"
    too_many_lines,       // subject: the host
    zero_byte,            // subject: the key
    zero_byte_in_host,    // subject: the host, zero byte included
    zero_byte_in_line,    // subject: the host whose line holds it
    unfit_host,           // subject: the host
    not_a_host,           // subject: the host, neither a host name nor an address
    controller_host,      // subject: the host, which names the controller itself
    exp_id_not_a_number,  // subject: "exp_id"
    dir_not_utf8,         // subject: "dir"
    dir_outside_root,     // subject: "dir"
    dir_absolute,         // subject: "dir"
    file_not_a_name,      // subject: "file", holding '/' or being ".."
    too_large,            // subject: empty, the description as a whole; nothing else is looked at
    name_too_long,        // subject: the description's file name
    out_of_memory,        // subject: the description's file name; the daemon could not read it whole
    unlisted_host,        // subject: the host, which the site's node list does not name
};

struct refusal {
    refusal_kind kind;
    std::string subject;  // the key, the host or the file name it concerns
    std::string message;
};

// Every reason to refuse the record, one per fault; empty when it can be
// deployed as written. own: what besides the built-in names means this
// machine (read_controller_names tells it), refused as a host too.
std::vector<refusal> find_refusals(const experiment& exp, const controller_names& own = {});

// The refusal of a description larger than MAX_DESCRIPTION_BYTES.
refusal too_large_refusal();

// The refusal of a description whose entry name is longer than
// MAX_DESCRIPTION_NAME.
refusal name_too_long_refusal(std::string name);

// The refusal of a due experiment that books host, which the site's node
// list at list_path does not name.
refusal unlisted_host_refusal(std::string host, std::string_view list_path);

// The messages, "; " between each two, as one report line holds them.
std::string join_messages(const std::vector<refusal>& refusals);

}  // namespace expdeployd
