// The daemon's record of what it deployed, what runs and how it ended, in
// STATE_DIR/expdeployd.db, which only the daemon reads and writes (mode
// 0600, write-ahead log: even root's own readers never hold up a commit).
// The tools read a copy of it that the daemon publishes beside it, world-
// readable, made under a private name and renamed over the last one, so that
// nobody's lock on the copy can reach the record.
//
// The record never stops the bed and loses nothing: no call throws or waits,
// and a change that cannot be written now (the database busy, locked, full
// or failing) is kept, in order, in memory and appended to the private
// pending file STATE_DIR/expdeployd.pending before the call returns; it is
// written as soon as the database takes it again, by a later call, at retry
// or on a short timer of the daemon's loop, and a daemon started later
// writes it before it answers anything. The queries answer for the record
// with every kept change in it. Only when the database was never opened are
// deployments left out (their ids would be unknown) and queries "unknown".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_loop.hpp"
#include "base/owned_fd.hpp"
#include "record/change.hpp"
#include "record/rows.hpp"
#include "record/sqlite.hpp"

namespace expdeployd {

// The journal mode the record is written in: readers read beside the
// writer, never in its way.
inline constexpr std::string_view RECORD_JOURNAL_MODE = "wal";

class daemon_record {
public:
    // Opens (and creates) the record in state_dir, which is created mode 0755
    // when missing; the database file is made mode 0600, an older one's mode
    // narrowed to it. Changes kept in the pending file are written first.
    // With a loop, kept changes are retried and the tools' copy published on
    // its timers; without one, only at retry and publish.
    explicit daemon_record(std::string state_dir, event_loop* loop = nullptr);
    // Publishes the tools' copy one last time when it is behind.
    ~daemon_record();
    daemon_record(const daemon_record&) = delete;
    daemon_record& operator=(const daemon_record&) = delete;

    // True while the record is open and every change was written.
    bool online() const { return db_.has_value() && kept_.empty(); }
    const std::string& path() const { return path_; }
    // How many changes are kept, waiting to be written.
    std::size_t waiting() const { return kept_.size(); }

    // Opens the record again when it is closed, writes what was kept and
    // publishes the tools' copy when it is behind; meant to be called once
    // per scan. A failure is reported again only once a change has been
    // written since the last report.
    void retry() noexcept;
    // Publishes the tools' copy now when it is behind the record.
    void publish() noexcept;

    // Records a deployment that begins, with its hosts; its row id, handed
    // out by the daemon whether or not the row could be written now, or
    // no_deployment when the record was never opened. Every call below given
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
    // The session scopes the playbook's run lives in beside its cgroup, all of them.
    void note_playbook_scopes(deployment_id id, std::string_view scopes) noexcept;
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

    // A node taken out of service (drain.host normalised; resumed unset).
    void note_drain(const node_drain& drain) noexcept;
    // The drained host is back in service, as by resumed it at when.
    void note_resume(std::string_view host, uid_t by, std::time_t when) noexcept;
    // Every node drained and not resumed, by host; nothing when the record cannot be read.
    std::optional<std::vector<node_drain>> drained_nodes() noexcept;
    // The latest pushes to host (as written), newest first, at most limit of them.
    std::optional<std::vector<host_push>> recent_pushes(std::string_view host, int limit) noexcept;

    // The playbooks recorded as started and not ended, oldest first; nothing
    // when the record cannot be read.
    std::optional<std::vector<recorded_playbook>> running_playbooks() noexcept;
    // Whether a deployment of this file had its rename fail.
    std::optional<bool> rename_failed(const description_file& file) noexcept;

    // The newest deployment of this file that went as far as its playbook
    // (or was cancelled on the way) and was not renamed: its rename failed,
    // or the daemon stopped before it. Nothing in it when there is none; nothing at all when offline.
    std::optional<std::optional<unrenamed_deployment>> unrenamed(const description_file& file) noexcept;

private:
    void open() noexcept;
    void go_offline(std::string_view what, std::string_view reason) noexcept;
    // Reports once, until a change is written again, that a change is kept.
    void report_kept(std::string_view reason) noexcept;
    // Takes up the changes of the pending file, before any kept since.
    void load_pending() noexcept;
    // Drops the kept changes the record holds already (written is the last
    // one it holds) and numbers the others after it.
    void number_kept(std::uint64_t written) noexcept;
    // Makes the pending file again from what is kept, whole or not at all.
    void rewrite_pending() noexcept;
    // Writes change now, or keeps it behind those already kept.
    void change(record_change&& change) noexcept;
    void keep(record_change&& change) noexcept;
    // Writes the kept changes, oldest first, as far as the database takes them.
    void write_kept() noexcept;
    // The outcome of a failed write: true when the change is to be kept.
    bool write_failed(const sqlite::error& fault) noexcept;
    void changed() noexcept;
    void arm_retry() noexcept;
    // The record as it is with every kept change in it: the database itself,
    // or a copy in memory of it with the kept changes written; nothing when
    // the record cannot be read.
    sqlite::connection* as_known() noexcept;
    template <class Answer, class Work>
    std::optional<Answer> ask(Work&& work) noexcept;

    std::string state_dir_;
    std::string path_;
    std::string pending_path_;
    std::string published_path_;
    event_loop* loop_;
    std::optional<sqlite::connection> db_;
    std::deque<pending_change> kept_;
    owned_fd pending_;                          // the pending file, open for appending
    std::optional<sqlite::connection> known_;  // as_known's copy, while kept_ is unchanged
    std::uint64_t next_sequence_ = 1;
    bool numbered_ = false;    // the record told how far the pending file is written
    std::size_t loaded_ = 0;   // kept changes at the front that came from the pending file
    deployment_id next_id_ = no_deployment;  // no_deployment while no id is known
    bool reported_ = false;       // a failure was reported and no change was written since
    bool publish_reported_ = false;
    bool behind_ = false;          // the tools' copy is older than the record
    std::size_t kept_since_report_ = 0;
    std::optional<event_loop::timer_id> retry_timer_;
    std::optional<event_loop::timer_id> publish_timer_;
};

}  // namespace expdeployd
