/*
 * Builds the list of queue entries from the drop folder and from the record of deployments.
 * read_queue passes each directory entry to queue_reader::read_entry, which filters it, reads it
 * and matches it with a recorded deployment where there is one. Matched deployments are noted in
 * taken_, and add_from_record then adds running ones that no file accounted for, along with the
 * withdrawals. The folder therefore has to be read in full before the record is gone through.
 */
#include "bed/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "base/accounts.hpp"
#include "base/fd_io.hpp"
#include "base/owned_fd.hpp"
#include "base/proc_stat.hpp"
#include "experiment/entry.hpp"
#include "experiment/reader.hpp"
#include "experiment/refusal.hpp"
#include "experiment/this_machine.hpp"

namespace expdeployd {

namespace {

// A null st leaves the owner unset, for a file whose status could not be had.
queue_entry refused_entry(std::string name, std::string reason, const struct stat* st) {
    queue_entry item;
    item.entry = std::move(name);
    if (st != nullptr) item.owner = st->st_uid;
    item.reasons.push_back(std::move(reason));
    return item;
}

run_standing standing(const deployment_view& deployment) {
    // The order matters: the playbook is dereferenced only once keeper_to_check has agreed.
    const bool alive = keeper_to_check(deployment) && run_alive(deployment.playbook->start);
    return standing_of(deployment, alive, user_text);
}

// Serves one reading of the folder. It keeps references to the sources and to the caller's vector,
// so both must outlive it.
class queue_reader {
public:
    queue_reader(const queue_sources& sources, std::time_t now, std::vector<queue_entry>& entries)
        : sources_(sources), now_(now), entries_(entries), own_(read_controller_names()) {}

    // Adds the entry of the folder open as folder, as the daemon sees it.
    void read_entry(int folder, const dirent& found) {
        const std::string name = found.d_name;
        // Only a regular file is opened, so that no device is; the file read is
        // the one whose status decides.
        struct stat st {};
        // Some file systems report DT_UNKNOWN, and then fstatat decides. Symbolic links are not
        // followed, so a link to a regular file is passed over as well.
        if (found.d_type != DT_REG &&
            (found.d_type != DT_UNKNOWN || fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
             !S_ISREG(st.st_mode)))
            return;
        const owned_fd file(open_description(folder, name.c_str()));
        if (!file.valid() || fstat(file.get(), &st) != 0) {
            // The text is taken from errno first, before later calls can change it.
            const std::string why = std::string("cannot be read: ") + std::strerror(errno);
            // With no status to go by, the name alone tells whether the file would have been an
            // entry; one that would not is left out silently.
            const entry_class by_name = classify_name(name);
            if (by_name != entry_class::passed_over && by_name != entry_class::editor_file)
                entries_.push_back(refused_entry(name, why, nullptr));
            return;
        }
        const entry_class kind = classify_entry(name, st, {timespec{now_, 0}, sources_.settle_seconds});
        if (kind == entry_class::not_regular || kind == entry_class::passed_over || kind == entry_class::editor_file)
            return;
        if (kind == entry_class::too_large) {
            entries_.push_back(refused_entry(name, too_large_refusal().message, &st));
            return;
        }
        std::string bytes;
        // One byte more than the limit is asked for, so that a file that grew after fstat can be
        // told from one exactly at the limit.
        if (!read_fd(file.get(), MAX_DESCRIPTION_BYTES + 1, bytes)) {
            entries_.push_back(refused_entry(name, std::string("cannot be read: ") + std::strerror(errno), &st));
            return;
        }
        queue_entry item = make_entry(name, bytes, now_, own_);
        item.owner = st.st_uid;
        // The order of the cases sets their precedence: a started name first, then a file the
        // record knows as deployed, and settling last, so a deployed file is not shown as
        // settling.
        if (item.state == queue_state::started) {
            take_run(item, st);
        } else if (const deployment_view* made = record() ? record()->of_unrenamed(st) : nullptr) {
            // Deployed already, whatever its name says.
            adopt(item, *made);
        } else if (kind == entry_class::settling &&
                   (item.state == queue_state::waiting || item.state == queue_state::due)) {
            // Only waiting and due entries change; one in another state, such as a refused one,
            // shows that even while the file settles.
            item.state = queue_state::settling;
        }
        entries_.push_back(std::move(item));
    }

    // The running experiments whose files have gone, and the withdrawn descriptions.
    void add_from_record() {
        if (record() == nullptr) return;
        for (const deployment_view& deployment : record()->deployments()) {
            // Skips deployments already shown with their files, which would otherwise be listed
            // twice.
            if (taken_.count(deployment.id) || !keeper_to_check(deployment)) continue;
            // Computed once and handed on, so that the check and the entry agree even if the run
            // ends in between.
            run_standing run = standing(deployment);
            if (run.kind == run_kind::running) entries_.push_back(entry_of_deployment(deployment, std::move(run)));
        }
        for (const withdrawal& withdrawn : record()->withdrawals()) entries_.push_back(entry_of_withdrawal(withdrawn));
    }

private:
    const queue_record* record() const { return sources_.record; }

    void take_run(queue_entry& item, const struct stat& st) {
        // Relies on the entry's name ending in STARTED_SUFFIX; what is left is the name the file
        // was deployed under.
        const std::string_view deployed_name =
            std::string_view(item.entry).substr(0, item.entry.size() - STARTED_SUFFIX.size());
        if (const deployment_view* last = record() ? record()->of_started(st, deployed_name) : nullptr) {
            adopt(item, *last);
            return;
        }
        // True when there is no record at all or a readable one, so false stands only for a record
        // that exists but cannot be read.
        item.run = standing_without_record(record() == nullptr || record()->readable());
        // The inode's change time stands in for the start, as renaming a file updates it on common
        // Linux file systems, while the modification time stays as it was.
        item.since = st.st_ctime;
    }

    // Noting the id here is what keeps add_from_record from adding the same deployment again.
    void adopt(queue_entry& item, const deployment_view& deployment) {
        taken_.insert(deployment.id);
        take_deployment(item, deployment, standing(deployment));
    }

    const queue_sources& sources_;
    std::time_t now_;
    std::vector<queue_entry>& entries_;
    const controller_names own_;
    std::unordered_set<deployment_id> taken_;  // the deployments shown with their files
};

}  // namespace

bool read_queue(const queue_sources& sources, std::time_t now, std::vector<queue_entry>& entries) {
    DIR* listing = opendir(sources.drop_dir.c_str());
    // Returns before anything is added, so entries is unchanged on false. A file that cannot be
    // read does not fail the whole call.
    if (listing == nullptr) return false;
    queue_reader reader(sources, now, entries);
    while (const dirent* found = readdir(listing)) reader.read_entry(dirfd(listing), *found);
    closedir(listing);
    // Has to follow the loop, since taken_ is complete only then.
    reader.add_from_record();
    return true;
}

}  // namespace expdeployd
