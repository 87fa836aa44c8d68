// The daemon's record of what it deployed, what runs and how it ended, in
// STATE_DIR/expdeployd.db, which only the daemon writes. The record never
// stops the bed: no call throws, and when the database cannot be opened or
// written the record says so once and goes offline, its calls doing nothing
// and its queries answering "unknown", until retry opens it again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/rows.hpp"
#include "record/sqlite.hpp"

namespace expdeployd {

// The rollback-journal mode the record is written in: the journal's header
// is cleared after each commit instead of the file being removed or cut,
// which saves a change to the folder on every commit.
inline constexpr std::string_view RECORD_JOURNAL_MODE = "persist";

class daemon_record {
public:
    // Opens (and creates) the record in state_dir, which is created mode 0755
    // when missing; the database file is created mode 0644. journal_mode is
    // the rollback-journal mode: "delete", "truncate" or "persist".
    explicit daemon_record(std::string state_dir, std::string_view journal_mode = RECORD_JOURNAL_MODE);

    // True while the record is open and its last change was written.
    bool online() const { return db_.has_value(); }
    const std::string& path() const { return path_; }

    // Opens the record again when it is offline; meant to be called once per
    // scan. A failure is reported again only once a change has been written
    // since the last report.
    void retry() noexcept;

    // Records a deployment that begins, with its hosts; its row id, or
    // no_deployment when the record is offline. Every call below given
    // no_deployment does nothing.
    deployment_id begin_deployment(const deployment_start& start) noexcept;

    void begin_compile(deployment_id id, std::time_t when) noexcept;
    void end_compile(deployment_id id, const step_end& end) noexcept;

    // The pushes to every host of the fan-out begin, in one change.
    void begin_pushes(deployment_id id, std::span<const std::string> hosts, std::time_t when) noexcept;
    // How each host's push ended, in one change; a host whose push was not
    // begun is passed over.
    void end_pushes(deployment_id id, std::span<const push_end> ends, std::time_t when) noexcept;

    void note_inventory(deployment_id id, std::string_view path, std::time_t when) noexcept;

    // The playbook runs: the deployment has ended.
    void note_playbook_started(deployment_id id, const playbook_start& start) noexcept;
    // A playbook noted as started never started (its keeper was never let
    // go): the deployment ended without one.
    void abandon_playbook_start(deployment_id id, std::string_view why, std::time_t when) noexcept;
    // How the playbook ended; a playbook whose end is already recorded keeps it.
    void note_playbook_ended(deployment_id id, const playbook_end& end) noexcept;

    // The deployment ended without a playbook, for the reason why.
    void end_without_playbook(deployment_id id, std::string_view why, std::time_t when) noexcept;
    // The deployment ended without a playbook, as by cancelled it while it
    // was under way (why says so).
    void end_cancelled(deployment_id id, uid_t by, std::string_view why, std::time_t when) noexcept;

    void note_rename_done(deployment_id id, std::time_t when) noexcept;
    void note_rename_failed(deployment_id id, std::string_view error, std::time_t when) noexcept;

    // A description withdrawn from the queue.
    void note_withdrawal(const withdrawal& withdrawn) noexcept;

    // A refusal that was reported.
    void note_refusal(const refusal_note& refusal) noexcept;

    // The playbooks recorded as started and not ended, oldest first; nothing
    // when the record is offline.
    std::optional<std::vector<recorded_playbook>> running_playbooks() noexcept;
    // Whether a deployment of this file had its rename fail.
    std::optional<bool> rename_failed(const description_file& file) noexcept;

    // The newest deployment of this file that went as far as its playbook
    // (or was cancelled on the way) and was not renamed: its rename failed,
    // or the daemon stopped before it. Nothing in it when there is none; nothing at all when offline.
    std::optional<std::optional<unrenamed_deployment>> unrenamed(const description_file& file) noexcept;
    // Whether a playbook of exp_id is recorded as running.
    std::optional<bool> exp_running(std::int32_t exp_id) noexcept;

private:
    void open() noexcept;
    void go_offline(std::string_view what, std::string_view reason) noexcept;
    // Runs work on the database in one transaction; goes offline when it fails.
    template <class Work>
    void change(Work&& work) noexcept;
    template <class Answer, class Work>
    std::optional<Answer> ask(Work&& work) noexcept;

    std::string state_dir_;
    std::string path_;
    std::string journal_mode_;
    std::optional<sqlite::connection> db_;
    bool reported_ = false;  // a failure was reported and no change was written since
};

}  // namespace expdeployd
