/*
 * Turns a process's stat text into a few fields and uses them to tell whether a remembered process
 * still runs. read_proc_stat fetches the text for parse_proc_stat, and the pid form of
 * same_process_alive hands that result to the form that compares. A failed read or parse ends as
 * an empty optional, which the comparison takes as not alive.
 */
#include "base/proc_stat.hpp"

#include <charconv>
#include <string>

#include "base/fd_io.hpp"

namespace expdeployd {

std::optional<proc_stat> parse_proc_stat(std::string_view text) {
    // In "7 (a) b) S 1 ..." the search from the end finds the parenthesis after b, so those inside
    // the name cannot shift the fields.
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    text.remove_prefix(close + 1);
    // Fields from the third on: state, ppid, pgrp, session, tty_nr, tpgid,
    // flags, minflt, cminflt, majflt, cmajflt, utime, stime, cutime, cstime,
    // priority, nice, num_threads, itrealvalue, starttime.
    std::string_view fields[20];
    // The text must hold all twenty fields or the parse fails; whatever follows them is ignored. A
    // newline ends a field too, so it cannot cling to the last one.
    for (std::string_view& field : fields) {
        const std::size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        text.remove_prefix(start);
        const std::size_t end = text.find_first_of(" \n");
        field = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    proc_stat stat;
    if (fields[0].size() != 1) return std::nullopt;
    stat.state = fields[0][0];
    const auto number = [](std::string_view field, auto& value) {
        const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
        return error == std::errc{} && end == field.data() + field.size();
    };
    long parent = 0, group = 0, session = 0;
    // fields[0] is the line's third field, so fields[19] is its twenty-second, the start time. A
    // number counts only when its whole field is used up: "12x" fails the parse.
    if (!number(fields[1], parent) || !number(fields[2], group) || !number(fields[3], session) ||
        !number(fields[19], stat.start_ticks))
        return std::nullopt;
    stat.parent = static_cast<pid_t>(parent);
    stat.group = static_cast<pid_t>(group);
    stat.session = static_cast<pid_t>(session);
    return stat;
}

std::optional<proc_stat> read_proc_stat(pid_t pid) {
    std::string text;
    if (pid <= 0 || !read_bytes("/proc/" + std::to_string(pid) + "/stat", 4096, text)) return std::nullopt;
    return parse_proc_stat(text);
}

bool same_process_alive(const std::optional<proc_stat>& now, std::uint64_t start_ticks) {
    return now && now->start_ticks == start_ticks && now->state != 'Z' && now->state != 'X';
}

bool same_process_alive(pid_t pid, std::uint64_t start_ticks) {
    return same_process_alive(read_proc_stat(pid), start_ticks);
}

}  // namespace expdeployd
