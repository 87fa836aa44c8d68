// Writing an experiment's log. Several writers append to one log in turn:
// the deployment, the playbook's keeper, the daemon's notes on the running
// playbook, its stop playbook, the notify command's runs. Each goes on from
// what the one before found (log_faults), so that a fault of the log is
// reported once, naming the log and the problem, and never stops the daemon:
// what cannot be written is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/owned_fd.hpp"
#include "base/settings.hpp"
#include "runs/log_sink.hpp"

namespace expdeployd {

// Opens the log for appending, in a log folder that the daemon trusts (see
// open_own_folder; created 0755 when missing), never through a symbolic link
// and only when it is a regular file. An invalid descriptor, with error
// naming the path and the problem, otherwise.
owned_fd open_log(const deploy_settings& settings, std::int32_t exp_id, std::string& error);

// What the writers of one log have found of it so far.
struct log_faults {
    std::string open_error{};    // why it last could not be opened, as reported; empty once it opened
    bool limit_reached = false;  // it reached its limit, and says so
    bool write_failed = false;   // a write failed, and was reported; later writers write nothing more

    // Goes on from what another writer (a keeper, by its end report) found.
    void carry_on_from(bool limit, bool failed) {
        limit_reached = limit_reached || limit;
        write_failed = write_failed || failed;
    }
};

// One writer of an experiment's log, for as long as it lives.
class experiment_log {
public:
    // Opens the log of exp_id, going on from faults (which it keeps up to
    // date); about names the experiment or step in reports. When the log
    // cannot be opened for another reason than the one reported last, that is
    // reported at once, followed by lost: what the fault costs ("its
    // programs write to the daemon's output").
    experiment_log(const deploy_settings& settings, std::int32_t exp_id, std::string about, log_faults& faults,
                   std::string_view lost);
    ~experiment_log();
    experiment_log(const experiment_log&) = delete;
    experiment_log& operator=(const experiment_log&) = delete;

    // Appends lines in one open of the log; when it cannot be opened, the
    // first of them is named in the report.
    static void append(const deploy_settings& settings, std::int32_t exp_id, const std::string& about,
                       log_faults& faults, std::string_view lines);

    // Writes some of the daemon's own lines (see log_sink::note).
    void note(std::string_view lines) { sink_.note(lines); }

    // Where a command's output goes into the log; null when it could not be
    // opened, the command's output then going to the daemon's own.
    log_sink* output() { return file_.valid() ? &sink_ : nullptr; }

    // The faults as this writer leaves them so far.
    log_faults faults() const;

private:
    log_faults& faults_;
    std::string about_;
    std::string open_error_;
    owned_fd file_;
    log_sink sink_;
};

}  // namespace expdeployd
