// The tools' view of the daemon's record: opened read-only, never created or
// changed. A record that does not exist yet holds no deployment. In the
// record's write-ahead log a reader never holds up the daemon.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/rows.hpp"
#include "record/sqlite.hpp"

namespace expdeployd {

class record_reader {
public:
    enum class state {
        open,     // the record is there and readable
        missing,  // no record yet: nothing is recorded
        failed,   // it cannot be read; error says why
    };

    // Opens the record at path read-only, or, for a user it is closed to,
    // the copy the daemon publishes beside it; never throws.
    explicit record_reader(const std::string& path);

    state status() const { return state_; }
    // Why the record could not be opened, or why the last query failed.
    const std::string& error() const { return error_; }

    // Every deployment with its steps, newest first; with began_after, only
    // those that began after that time. Nothing when the record cannot be read.
    std::optional<std::vector<deployment_view>> deployments(std::optional<std::time_t> began_after = std::nullopt);

    // The deployments of the file with this device and inode (a .started
    // file keeps the inode of its description), newest first.
    std::optional<std::vector<deployment_view>> deployments_of_file(std::uint64_t device, std::uint64_t inode);

    // The descriptions withdrawn from the queue, newest first; with since,
    // only those withdrawn after that time.
    std::optional<std::vector<withdrawal>> withdrawals(std::optional<std::time_t> since = std::nullopt);

    // Every node drained and not resumed, by host.
    std::optional<std::vector<node_drain>> drained_nodes();

    // The latest pushes to host, newest first, at most limit of them.
    std::optional<std::vector<host_push>> recent_pushes(std::string_view host, int limit);

    // What the latest playbooks did on host, as their callback plugin
    // reported it, newest first, at most limit of them.
    std::optional<std::vector<host_playbook>> recent_playbooks(std::string_view host, int limit);

private:
    template <class Answer, class Work>
    std::optional<Answer> ask(Work&& work);

    std::string path_;
    state state_ = state::missing;
    std::string error_;
    std::optional<sqlite::connection> db_;
};

}  // namespace expdeployd
