// The daemon's --status-page: the bed's page, as expq --html draws it,
// written again after each scan in which anything changed.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/scan.hpp"
#include "record/rows.hpp"

namespace expdeployd {

class status_page_writer {
public:
    // Writes the page after the scan when what the scan found or the daemon
    // did has changed since the page was last written; each failure is
    // reported once, until a write works again.
    void after_scan(daemon_state& state, const deploy_settings& settings);

private:
    // What the page shows changes with these: what was deployed and ended,
    // the queue by state, what runs; and the nodes out of service.
    using signature = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                 std::uint64_t, std::uint64_t, std::uint64_t>;
    bool written_ = false;
    signature last_{};
    std::vector<node_drain> last_drains_;
    std::string reported_;
};

}  // namespace expdeployd
