// What the daemon's record tells of the queue: its deployments, found by the
// file each was made from, and the descriptions withdrawn from it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "record/reader.hpp"
#include "record/rows.hpp"

namespace expdeployd {

class queue_record {
public:
    // A record that holds nothing and could be read.
    queue_record() = default;

    // The deployments (newest first, as the reader gives them) and withdrawals given.
    queue_record(std::vector<deployment_view> deployments, std::vector<withdrawal> withdrawals);

    // What reader holds: every deployment, and the withdrawals after
    // withdrawn_after. When it cannot be read, a record that holds nothing,
    // with problem telling why.
    static queue_record load(record_reader& reader, std::optional<std::time_t> withdrawn_after, std::string& problem);

    // False when the record could not be read.
    bool readable() const { return readable_; }

    // The newest deployment made from the file whose status is st as it is
    // now: its device, inode and modification time; nullptr when none.
    const deployment_view* newest_of(const struct stat& st) const;

    // The last deployment of the started file whose status is st and whose
    // name, without ".started", is deployed_name: newest_of, else the newest
    // of that file under that name (edited since); nullptr when none.
    const deployment_view* of_started(const struct stat& st, std::string_view deployed_name) const;

    // The deployment that the daemon counts as made of the description
    // whose status is st, so that it is not deployed again: of that file as
    // it is (device, inode, modification time), not renamed, its rename
    // failed or its playbook started before the daemon stopped; nullptr when none.
    const deployment_view* of_unrenamed(const struct stat& st) const;

    const std::vector<deployment_view>& deployments() const { return deployments_; }
    const std::vector<withdrawal>& withdrawals() const { return withdrawals_; }

private:
    struct file_key {
        std::uint64_t device, inode;
        bool operator==(const file_key&) const = default;
    };
    struct file_key_hash {
        std::size_t operator()(const file_key& key) const { return key.device * 1000003u ^ key.inode; }
    };

    // The deployments of the file, newest first.
    const std::vector<std::size_t>* of_file(const struct stat& st) const;

    std::vector<deployment_view> deployments_;
    std::vector<withdrawal> withdrawals_;
    std::unordered_map<file_key, std::vector<std::size_t>, file_key_hash> by_file_;
    bool readable_ = true;
};

}  // namespace expdeployd
