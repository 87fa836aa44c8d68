// The queue as expq prints it, and which of its entries it prints.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "bed/queue.hpp"

namespace expdeployd {

// What the listing says besides the entries themselves.
struct listing_context {
    std::string drop_dir;         // as the tools name it
    bool daemon_watches = true;   // a daemon holds the drop folder's lock
};

// One line per entry, with its reasons and clashes on indented lines below.
std::string listing_text(const std::vector<queue_entry>& entries, std::time_t now, const listing_context& context);

// One JSON array, one object per entry (built with expq alone).
std::string listing_json(const std::vector<queue_entry>& entries);

// Which entries are listed: those of one owner, and, unless all, no
// started or withdrawn one older than a day that no longer runs.
struct entry_filter {
    std::optional<uid_t> owner{};
    bool all = false;
};

inline constexpr std::time_t LISTED_FOR_SECONDS = 86400;

// True when the listing shows item at now.
bool is_listed(const queue_entry& item, const entry_filter& filter, std::time_t now);

}  // namespace expdeployd
