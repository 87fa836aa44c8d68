#include "runs/log_sink.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/fd_io.hpp"
#include "base/log_line.hpp"
#include "base/plural.hpp"

namespace expdeployd {

namespace {

// A line longer than this goes on as a line of its own, so that a program
// that never writes a line break cannot make the daemon hold its output.
constexpr std::size_t longest_line = 64 * 1024;

}  // namespace

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kib = 1024, mib = 1024 * kib, gib = 1024 * mib;
    if (bytes >= gib && bytes % gib == 0) return std::to_string(bytes / gib) + " GiB";
    if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
    return counted(static_cast<long long>(bytes), "byte", "bytes");
}

log_sink::log_sink(int fd, std::string path, std::uint64_t limit, fault_reporter on_fault)
    : fd_(fd), path_(std::move(path)), limit_(limit), on_fault_(std::move(on_fault)) {}

bool log_sink::write_or_report(std::string_view bytes) {
    if (failed_ || fd_ < 0) return false;
    if (write_all(fd_, bytes)) return true;
    failed_ = true;
    if (on_fault_)
        on_fault_("cannot write its log " + path_ + ": " + std::strerror(errno) +
                  "; its programs' output is dropped from here on");
    return false;
}

void log_sink::note(std::string_view lines) { write_or_report(lines); }

void log_sink::output(std::string_view bytes) {
    if (limit_reached_ || failed_ || fd_ < 0 || bytes.empty()) return;
    // Other processes (a playbook's keeper, the daemon's notes) append to the
    // same file, so its size is asked for rather than counted.
    struct stat st {};
    const std::uint64_t size = fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::uint64_t room = size < limit_ ? limit_ - size : 0;
    if (bytes.size() <= room) {
        write_or_report(bytes);
        return;
    }
    // Up to the last line break that fits, so that the note stands on a line of its own.
    const std::size_t fits = bytes.substr(0, room).rfind('\n');
    // A write that fails leaves the log as it was: its limit is not reached.
    if (fits != std::string_view::npos && !write_or_report(bytes.substr(0, fits + 1))) return;
    limit_reached_ = true;
    write_or_report(log_line("the log reached its limit of " + size_text(limit_) +
                             "; the programs' further output is dropped, they go on running"));
}

void labelled_lines::feed(std::string_view bytes, log_sink& sink) {
    std::string lines;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            pending_.append(bytes);
            if (pending_.size() >= longest_line) {
                lines += label_ + pending_ + '\n';
                pending_.clear();
            }
            break;
        }
        lines += label_;
        lines += pending_;
        lines.append(bytes.substr(0, end + 1));
        pending_.clear();
        bytes.remove_prefix(end + 1);
    }
    sink.output(lines);
}

void labelled_lines::finish(log_sink& sink) {
    if (pending_.empty()) return;
    sink.output(label_ + pending_ + '\n');
    pending_.clear();
}

}  // namespace expdeployd
