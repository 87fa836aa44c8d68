// An experiment's log as its programs' output reaches it: through pipes,
// line by line, each line labelled with where it came from, and never past
// a size limit. A program never sees the log's own troubles (a full disk, a
// limit reached): what cannot be written is dropped and reported once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace expdeployd {

class log_sink {
public:
    // Called once, with a line for the operator, when a write first fails.
    using fault_reporter = std::function<void(const std::string& line)>;

    // Writes into fd (open for appending, not owned), which stops growing at
    // limit bytes; path names the log in reports.
    log_sink(int fd, std::string path, std::uint64_t limit, fault_reporter on_fault);

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    std::uint64_t limit() const { return limit_; }

    // Writes one of the daemon's own notes (whole lines), limit or not: they
    // are few and short, and the log must say how each step ended.
    void note(std::string_view lines);

    // Writes output of a program, bytes as they came; whole lines only once
    // the limit is near, so that the log ends on a line break.
    void output(std::string_view bytes);

    // True once output has been dropped at the limit.
    bool limit_reached() const { return limit_reached_; }
    // True once a write has failed (and been reported).
    bool failed() const { return failed_; }

    // Goes on from what an earlier writer of the same log found and said in
    // it or reported: each is said once per log, not once per writer.
    void carry_on_from(bool limit_reached, bool failed) {
        limit_reached_ = limit_reached_ || limit_reached;
        failed_ = failed_ || failed;
    }

private:
    bool write_or_report(std::string_view bytes);

    int fd_;
    std::string path_;
    std::uint64_t limit_;
    fault_reporter on_fault_;
    bool limit_reached_ = false;
    bool failed_ = false;
};

// The output of one program on its way to a sink: split into lines, each
// begun with the label ("[node1] "), a last line without a line break ended
// by one when the program ends.
class labelled_lines {
public:
    explicit labelled_lines(std::string label) : label_(std::move(label)) {}

    // Passes on every whole line in bytes; keeps a partial last line, or
    // passes it on as a line once it grows past a limit of its own.
    void feed(std::string_view bytes, log_sink& sink);

    // Passes on what is left, ended by a line break.
    void finish(log_sink& sink);

private:
    std::string label_;
    std::string pending_;
};

// "64 MiB", "512 KiB", "100 bytes": a limit as the log's note gives it.
std::string size_text(std::uint64_t bytes);

}  // namespace expdeployd
