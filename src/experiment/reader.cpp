#include "experiment/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "experiment/fast_path.hpp"
#include "experiment/number.hpp"
#include "report.hpp"

namespace expdeployd {

namespace {

// The part of add_entry that changes the record, kept out of line so that an
// entry that changes nothing costs only its lookup.
[[gnu::noinline]] void store_entry(experiment& exp, host_index& index, std::string_view line,
                                   std::string_view host, int found, std::size_t at, std::uint16_t tag) {
    if (found >= 0) {
        exp_node& node = exp.nodes[found];
        if (node.config_line_count < MAX_CONFIG_LINES) {
            node.config_lines[node.config_line_count++] = line;
        } else if (!exp.overfull_host) {
            exp.overfull_host = std::string(host);
        }
        return;
    }
    if (exp.node_count == MAX_NODES) {
        exp.too_many_nodes = true;
        return;
    }
    index.insert(at, tag, exp.node_count);
    exp_node& node = exp.nodes[exp.node_count++];
    node.host = host;
    node.config_lines[0] = line;
    node.config_line_count = 1;
}

[[gnu::always_inline]] inline void add_entry(experiment& exp, host_index& index, std::string_view line,
                                             std::string_view host) {
    std::size_t at;
    std::uint16_t tag;
    const int found = index.find(exp, host, at, tag);
    if (found >= 0 && exp.nodes[found].config_line_count == MAX_CONFIG_LINES && exp.overfull_host) return;
    store_entry(exp, index, line, host, found, at, tag);
}

const char* skip_at_signs(const char* p, const char* end) {
    while (p != end && *p == '@') ++p;
    return p;
}

// The entries of a node list from p to end; find_separator(q) is the first
// '@' or ',' from q on, or end, for q that never go back. Each entry is a
// configuration line, '@' and a host, with at signs before the line and
// between the two skipped and anything after a second '@' ignored. Empty
// entries vanish, every entry after the first loses one leading blank, and
// entries without both parts are left out.
template <class FindSeparator>
void add_entries(experiment& exp, host_index& index, const char* p, const char* end,
                 FindSeparator&& find_separator) {
    bool first = true;
    while (p != end) {
        if (*p == ',') {
            ++p;
            continue;
        }
        if (!first && *p == ' ') ++p;
        first = false;
        const char* line_start = skip_at_signs(p, end);
        const char* line_end = find_separator(line_start);
        const char* host_start = line_end;
        const char* host_end = line_end;
        if (line_end != end && *line_end == '@') {
            host_start = skip_at_signs(line_end + 1, end);
            host_end = find_separator(host_start);
            if (host_end != host_start)
                add_entry(exp, index,
                          std::string_view(line_start, static_cast<std::size_t>(line_end - line_start)),
                          std::string_view(host_start, static_cast<std::size_t>(host_end - host_start)));
        }
        p = host_end;
        if (p != end && *p == '@') {
            const void* comma = std::memchr(p, ',', static_cast<std::size_t>(end - p));
            p = comma ? static_cast<const char*>(comma) : end;
        }
        if (p != end) ++p;
    }
}

// The value's first two bytes stand for the blank and the opening bracket;
// the list ends before the next ']' after the brackets that open it.
void process_node_list(experiment& exp, host_index& index, std::string_view value) {
    if (value.size() < 2) return;
    const char* p = value.data() + 2;
    const char* end = value.data() + value.size();
    while (p != end && *p == ']') ++p;
    if (p == end) return;
    if (const void* close = std::memchr(p, ']', static_cast<std::size_t>(end - p)))
        end = static_cast<const char*>(close);
    with_separator_search(p, end, [&](auto find_separator) { add_entries(exp, index, p, end, find_separator); });
}

std::optional<std::string> experiment::*text_field(std::string_view key) {
    if (key == "date") return &experiment::date;
    if (key == "name") return &experiment::name;
    if (key == "dir") return &experiment::dir;
    if (key == "arch") return &experiment::arch;
    if (key == "time") return &experiment::time;
    if (key == "file") return &experiment::file;
    return nullptr;
}

// The first byte of a value stands for the blank after the colon.
std::string_view without_first(std::string_view value) {
    return value.empty() ? value : value.substr(1);
}

// process_line for a reader that keeps the index of the record's hosts
// from one line to the next.
void apply_line(std::string_view line, experiment& exp, host_index& index) {
    const std::size_t key_start = line.find_first_not_of(':');
    if (key_start == std::string_view::npos) return;
    const std::size_t colon = line.find(':', key_start);
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(key_start, colon - key_start);
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);

    if (auto field = text_field(key)) {
        std::optional<std::string>& text = exp.*field;
        if (text) {
            text->assign(without_first(value));
        } else {
            text.emplace(without_first(value));
        }
    } else if (key == "exp_id") {
        exp.exp_id = parse_int32(without_first(value));
        exp.exp_id_out_of_range = !exp.exp_id;
    } else if (key == "nodes") {
        process_node_list(exp, index, value);
    }
}

}  // namespace

void process_line(std::string_view line, experiment& exp) {
    host_index index(exp);
    apply_line(line, exp, index);
}

namespace {

// A record filled from a description that arrives in pieces.
class description_reader {
public:
    void feed(std::string_view bytes) {
        lines_.feed(bytes, [this](std::string_view line) { apply_line(line, *exp_, index_); });
    }

    exp_ptr finish() {
        lines_.finish([this](std::string_view line) { apply_line(line, *exp_, index_); });
        return std::move(exp_);
    }

private:
    exp_ptr exp_ = new_exp();
    line_splitter lines_;
    host_index index_;
};

}  // namespace

exp_ptr read_description(std::string_view bytes) {
    description_reader reader;
    reader.feed(bytes);
    return reader.finish();
}

exp_ptr read_file(const std::string& path, file_identity* read_from) {
    // Non-blocking, so that a FIFO put in place of a description cannot hold the scan.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const std::string error = std::strerror(errno);
        report(severity::warning, "Error while opening the file.\n: " + error);
        report(severity::warning, "expdeployd: cannot open description " + path + ": " + error + "; skipped");
        return nullptr;
    }
    if (read_from != nullptr) {
        struct stat st {};
        if (fstat(fd, &st) == 0) *read_from = {st.st_dev, st.st_ino};
    }
    description_reader reader;
    char buffer[16384];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fd);
    return reader.finish();
}

}  // namespace expdeployd
