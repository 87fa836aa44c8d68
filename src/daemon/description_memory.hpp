// What the scans remember of the drop folder's descriptions from one scan to
// the next, by entry name, besides the started names on disk.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "experiment/file_version.hpp"

namespace expdeployd {

// An entry is dropped once a listing that reached its end no longer shows its file.
struct description_memory {
    template <class Value>
    struct noted {
        Value value;
        bool seen = true;
    };
    template <class Value>
    using by_name = std::map<std::string, noted<Value>, std::less<>>;

    // Deployed descriptions whose rename failed: never deployed again.
    by_name<file_version> deployed;
    // Refused descriptions, as they were then: not read again until they change.
    by_name<file_version> refused;
    // Due descriptions held back by an inventory that cannot be written, reported.
    by_name<file_version> held;
    // Refused descriptions among them that book hosts outside the node list:
    // read again once the list changes.
    by_name<bool> unlisted;
    // Editors' files already reported.
    by_name<bool> editor_files;
    // Due descriptions waiting for a playbook of the same id to end, reported.
    by_name<file_version> waiting;
    // Descriptions modified within the settle time (or ahead of the clock):
    // as first seen, and since when (monotonic) they have not changed.
    by_name<std::pair<file_version, timespec>> settling;
    // Due descriptions held while their hosts are busy, reported; since when they wait.
    by_name<file_version> held_for_hosts;
    by_name<std::time_t> held_since;
    // The exp_id each description gave when a scan last read it, and the
    // version of the file it was read from: what a cancel by id withdraws.
    struct read_id {
        std::int32_t exp_id = 0;
        file_version version;
    };
    by_name<read_id> exp_ids;

    // After a listing that reached its end: forgets every note that it did
    // not see, and marks the others unseen for the next one.
    void forget_unseen() {
        forget_unseen_in(deployed);
        forget_unseen_in(refused);
        forget_unseen_in(unlisted);
        forget_unseen_in(held);
        forget_unseen_in(editor_files);
        forget_unseen_in(waiting);
        forget_unseen_in(settling);
        forget_unseen_in(held_for_hosts);
        forget_unseen_in(held_since);
        forget_unseen_in(exp_ids);
    }

    // After the node list changed: the descriptions refused for hosts outside
    // it are read again.
    void forget_unlisted() {
        for (const auto& [name, noted] : unlisted) refused.erase(name);
        unlisted.clear();
    }

private:
    template <class Map>
    static void forget_unseen_in(Map& map) {
        for (auto it = map.begin(); it != map.end();) {
            if (it->second.seen) {
                it->second.seen = false;
                ++it;
            } else {
                it = map.erase(it);
            }
        }
    }
};

}  // namespace expdeployd
