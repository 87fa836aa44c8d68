#include "bed/booking.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "bed/clash_rule.hpp"

namespace expdeployd {

namespace {

using booking_rules::holds_hosts;

using pair_list = std::vector<std::pair<std::size_t, std::size_t>>;

// Pairs sharing an id, at least one of them queued.
void add_id_pairs(std::span<const booking> bookings, pair_list& pairs) {
    std::unordered_map<std::int32_t, std::vector<std::size_t>> by_id;
    for (std::size_t i = 0; i < bookings.size(); ++i)
        if (bookings[i].exp_id) by_id[*bookings[i].exp_id].push_back(i);
    for (const auto& [id, group] : by_id)
        for (std::size_t x = 0; x < group.size(); ++x)
            for (std::size_t y = x + 1; y < group.size(); ++y)
                if (bookings[group[x]].state == booking_state::queued ||
                    bookings[group[y]].state == booking_state::queued)
                    pairs.emplace_back(group[x], group[y]);
}

// Gives each distinct host a number, 0, 1, 2, ... in order of first sight,
// from one flat table of small slots: a queue can hold a million hosts.
class numbering {
public:
    // The hosts must outlive the numbering.
    std::uint32_t number(const std::string& host) {
        if (4 * (count_ + 1) > 3 * slots_.size()) grow();
        const auto hash = static_cast<std::uint32_t>(std::hash<std::string>{}(host));
        for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            slot& at = slots_[i];
            if (at.host == nullptr) {
                at = {&host, hash, count_};
                return count_++;
            }
            if (at.hash == hash && *at.host == host) return at.number;
        }
    }
    std::size_t size() const { return count_; }

private:
    struct slot {
        const std::string* host = nullptr;
        std::uint32_t hash = 0;
        std::uint32_t number = 0;
    };

    void grow() {
        std::vector<slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        for (const slot& taken : old) {
            if (taken.host == nullptr) continue;
            std::size_t i = taken.hash & (slots_.size() - 1);
            while (slots_[i].host != nullptr) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = taken;
        }
    }

    std::vector<slot> slots_;
    std::uint32_t count_ = 0;
};

// Every host of the bookings as a number: each booking's hosts in its
// order, and the same numbers sorted, each once.
struct host_numbers {
    std::vector<std::vector<std::uint32_t>> in_order, sorted;
    std::size_t count = 0;

    explicit host_numbers(std::span<const booking> bookings) : in_order(bookings.size()), sorted(bookings.size()) {
        numbering numbers;
        for (std::size_t i = 0; i < bookings.size(); ++i) {
            in_order[i].reserve(bookings[i].hosts.size());
            for (const std::string& host : bookings[i].hosts) in_order[i].push_back(numbers.number(host));
            sorted[i] = in_order[i];
            std::sort(sorted[i].begin(), sorted[i].end());
            sorted[i].erase(std::unique(sorted[i].begin(), sorted[i].end()), sorted[i].end());
        }
        count = numbers.size();
    }

    const std::string* first_shared(std::span<const booking> bookings, std::size_t a, std::size_t b) const {
        for (std::size_t k = 0; k < in_order[a].size(); ++k)
            if (std::binary_search(sorted[b].begin(), sorted[b].end(), in_order[a][k])) return &bookings[a].hosts[k];
        return nullptr;
    }
};

// Pairs whose windows overlap on a shared host, each once. The bookings are
// taken in order of start; each host keeps a list of those of its bookings
// that have not ended by the start of the one taken, and only those can
// overlap it.
void add_host_pairs(std::span<const booking> bookings, const host_numbers& hosts, pair_list& pairs) {
    std::vector<std::size_t> by_start;
    for (std::size_t i = 0; i < bookings.size(); ++i)
        if (holds_hosts(bookings[i]) && bookings[i].window) by_start.push_back(i);
    std::stable_sort(by_start.begin(), by_start.end(), [&](std::size_t a, std::size_t b) {
        return bookings[a].window->start < bookings[b].window->start;
    });
    // The lists, linked through one vector rather than one vector each.
    constexpr std::size_t end_of_list = SIZE_MAX;
    struct link {
        std::size_t booking, next;
    };
    std::vector<link> links;
    std::size_t host_count = 0;
    for (const std::size_t i : by_start) host_count += hosts.sorted[i].size();
    links.reserve(host_count);
    std::vector<std::size_t> first(hosts.count, end_of_list);
    // The booking each one was last paired with, so that a pair sharing
    // several hosts is listed once.
    std::vector<std::size_t> paired_with(bookings.size(), bookings.size());
    for (const std::size_t next : by_start) {
        const booking_window& w = *bookings[next].window;
        for (const std::uint32_t host : hosts.sorted[next]) {
            for (std::size_t* at = &first[host]; *at != end_of_list;) {
                const link& l = links[*at];
                const booking_window& earlier = *bookings[l.booking].window;
                if (earlier.end <= w.start) {
                    *at = l.next;  // ended before any later one starts
                    continue;
                }
                if (paired_with[l.booking] != next && earlier.start < w.end) {
                    paired_with[l.booking] = next;
                    pairs.emplace_back(std::min(l.booking, next), std::max(l.booking, next));
                }
                at = &links[*at].next;
            }
            links.push_back({next, first[host]});
            first[host] = links.size() - 1;
        }
    }
}

}  // namespace

std::vector<booking_clash> find_clashes(std::span<const booking> bookings) {
    const host_numbers hosts(bookings);
    pair_list pairs;
    add_id_pairs(bookings, pairs);
    add_host_pairs(bookings, hosts, pairs);
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::vector<booking_clash> clashes;
    for (const auto& pair : pairs) {
        const auto first = pair.first, second = pair.second;
        auto why = booking_rules::clash_rule(bookings[first], bookings[second], [&](const booking&, const booking&) {
            return hosts.first_shared(bookings, first, second);
        });
        if (why) clashes.push_back({first, second, std::move(*why)});
    }
    return clashes;
}

}  // namespace expdeployd
