/*
 * Indexes recorded deployments by the device and inode of the file each was made from, and answers
 * lookups from a file's status. The index keeps positions in the order given, newest first, so a
 * lookup can return its first match. Beyond the inode, the lookups ask for the same modification
 * time, the same name or an unfinished rename. The pointers returned lead into the record's own
 * vector and must not outlive it.
 */
#include "bed/queue_record.hpp"

namespace expdeployd {

queue_record::queue_record(std::vector<deployment_view> deployments, std::vector<withdrawal> withdrawals)
    : deployments_(std::move(deployments)), withdrawals_(std::move(withdrawals)) {
    // Reads the member, as the parameter has been moved from. Going upwards keeps each file's list
    // newest first.
    for (std::size_t i = 0; i < deployments_.size(); ++i) {
        const description_file& file = deployments_[i].started.file;
        by_file_[{file.device, file.inode}].push_back(i);
    }
}

queue_record queue_record::load(record_reader& reader, std::optional<std::time_t> withdrawn_after, std::string& problem) {
    std::optional<std::vector<deployment_view>> deployments;
    std::optional<std::vector<withdrawal>> withdrawals;
    if (reader.status() != record_reader::state::failed) deployments = reader.deployments();
    // Asked only once the deployments are in. A failure at either step gives the same empty,
    // unreadable record, never a half-filled one.
    if (deployments) withdrawals = reader.withdrawals(withdrawn_after);
    if (!deployments || !withdrawals) {
        problem = reader.error();
        queue_record unreadable;
        unreadable.readable_ = false;
        return unreadable;
    }
    return queue_record(std::move(*deployments), std::move(*withdrawals));
}

const std::vector<std::size_t>* queue_record::of_file(const struct stat& st) const {
    const auto found =
        by_file_.find({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    return found == by_file_.end() ? nullptr : &found->second;
}

const deployment_view* queue_record::newest_of(const struct stat& st) const {
    const std::vector<std::size_t>* found = of_file(st);
    if (found == nullptr) return nullptr;
    // The inode alone is not enough: a file edited since, or a new one that reuses the inode, has
    // another modification time and so does not match.
    const std::int64_t mtime_ns = identity_of(st).mtime_ns;
    for (const std::size_t i : *found)
        if (deployments_[i].started.file.mtime_ns == mtime_ns) return &deployments_[i];
    return nullptr;
}

const deployment_view* queue_record::of_started(const struct stat& st, std::string_view deployed_name) const {
    if (const deployment_view* as_it_is = newest_of(st)) return as_it_is;
    const std::vector<std::size_t>* found = of_file(st);
    if (found == nullptr) return nullptr;
    // Its owner changed it after it started; an inode that a later file took
    // over would not have kept the name.
    for (const std::size_t i : *found)
        if (deployments_[i].started.entry == deployed_name) return &deployments_[i];
    return nullptr;
}

const deployment_view* queue_record::of_unrenamed(const struct stat& st) const {
    const std::vector<std::size_t>* found = of_file(st);
    if (found == nullptr) return nullptr;
    const std::int64_t mtime_ns = identity_of(st).mtime_ns;
    for (const std::size_t i : *found) {
        const deployment_view& view = deployments_[i];
        if (view.started.file.mtime_ns != mtime_ns) continue;
        // A failed rename counts by itself, a pending one only when a playbook was noted. A
        // deployment that does not qualify is passed over, and the search goes on to older ones.
        if (view.rename == rename_state::failed || (view.rename == rename_state::pending && view.playbook)) return &view;
    }
    return nullptr;
}

}  // namespace expdeployd
