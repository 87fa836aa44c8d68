#include "experiment/reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/owned_fd.hpp"
#include "base/report.hpp"
#include "experiment/fast_path.hpp"
#include "experiment/keys.hpp"
#include "experiment/number.hpp"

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

std::string_view span(const char* begin, const char* end) {
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// The entries of a node list from p to end; find_separator(q) is the first
// '@' or ',' from q on, or end, for q that never go back. Each entry is a
// configuration line, '@' and a host, with at signs before the line and
// between the two skipped and anything after a second '@' ignored. Empty
// entries vanish, every entry after the first loses one leading blank, and
// entries without both parts are not taken. on_taken(line, host) hears of each
// entry taken, then on_end(text) of the end of every entry, taken or not; the
// reader listens to on_taken alone, and its loop then holds nothing more.
template <class FindSeparator, class OnTaken, class OnEnd>
void walk_entries(const char* p, const char* end, FindSeparator find_separator, OnTaken on_taken, OnEnd on_end) {
    bool first = true;
    while (p != end) {
        if (*p == ',') {
            ++p;
            continue;
        }
        if (!first && *p == ' ') ++p;
        first = false;
        const char* entry_start = p;
        const char* line_start = skip_at_signs(p, end);
        const char* line_end = find_separator(line_start);
        const char* host_start = line_end;
        const char* host_end = line_end;
        if (line_end != end && *line_end == '@') {
            host_start = skip_at_signs(line_end + 1, end);
            host_end = find_separator(host_start);
            if (host_end != host_start) on_taken(span(line_start, line_end), span(host_start, host_end));
        }
        p = host_end;
        if (p != end && *p == '@') {
            const void* comma = std::memchr(p, ',', static_cast<std::size_t>(end - p));
            p = comma ? static_cast<const char*>(comma) : end;
        }
        on_end(span(entry_start, p));
        if (p != end) ++p;
    }
}

[[gnu::always_inline]] inline node_list cut_list(std::string_view value) {
    if (value.size() < 2) return {};
    std::string_view list = value.substr(2);
    list.remove_prefix(std::min(list.size(), list.find_first_not_of(']')));
    const std::size_t close = list.find(']');
    if (close == std::string_view::npos) return {list, std::nullopt};
    return {list.substr(0, close), list.substr(close + 1)};
}

template <class OnTaken, class OnEnd>
void walk_list(std::string_view value, OnTaken&& on_taken, OnEnd&& on_end) {
    const std::string_view entries = cut_list(value).entries;
    if (entries.empty()) return;
    const char* p = entries.data();
    const char* end = p + entries.size();
    with_separator_search(p, end, [&](auto find_separator) { walk_entries(p, end, find_separator, on_taken, on_end); });
}

void process_node_list(experiment& exp, host_index& index, std::string_view value) {
    walk_list(
        value, [&](std::string_view line, std::string_view host) { add_entry(exp, index, line, host); },
        [](std::string_view) {});
}

// The first byte of a value stands for the blank after the colon.
std::string_view without_first(std::string_view value) {
    return value.empty() ? value : value.substr(1);
}

// process_line for a reader that keeps the index of the record's hosts
// from one line to the next.
void apply_line(std::string_view line, experiment& exp, host_index& index) {
    const std::optional<key_value> split = split_line(line);
    if (!split) return;
    const description_key* key = find_key(split->key);
    if (key == nullptr) return;
    const std::string_view value = split->value;
    switch (key->kind) {
        case key_kind::text: {
            std::optional<std::string>& text = exp.*key->text;
            if (text) {
                text->assign(without_first(value));
            } else {
                text.emplace(without_first(value));
            }
            break;
        }
        case key_kind::exp_id:
            exp.exp_id = parse_int32(without_first(value));
            exp.exp_id_out_of_range = !exp.exp_id;
            exp.exp_id_without_digits = !holds_number(without_first(value));
            break;
        case key_kind::nodes:
            process_node_list(exp, index, value);
            break;
    }
}

}  // namespace

std::optional<key_value> split_line(std::string_view line) {
    const std::size_t key_start = line.find_first_not_of(':');
    if (key_start == std::string_view::npos) return std::nullopt;
    const std::size_t colon = line.find(':', key_start);
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    return key_value{line.substr(key_start, colon - key_start), value};
}

node_list cut_node_list(std::string_view value) { return cut_list(value); }

void walk_node_entries(std::string_view value, const std::function<void(const node_entry&)>& on_entry) {
    node_entry entry;
    walk_list(
        value,
        [&](std::string_view line, std::string_view host) {
            entry.config_line = line;
            entry.host = host;
        },
        [&](std::string_view text) {
            entry.text = text;
            on_entry(entry);
            entry = node_entry{};
        });
}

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

int open_description(int folder, const char* name) {
    return openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

void report_unopened(const std::string& path, int error) {
    const std::string text = std::strerror(error);
    // The historic message holds a line break: two lines, each reported.
    report(severity::warning, "Error while opening the file.");
    report(severity::warning, ": " + text);
    report(severity::warning, "expdeployd: cannot open description " + path + ": " + text + "; skipped");
}

exp_ptr read_open_description(int fd) {
    description_reader reader;
    char buffer[16384];
    // Reading stops one byte past the limit: that byte tells a description
    // that is too large, and a file that never ends cannot hold the scan.
    // A read that gives fewer bytes than asked for has reached the end the
    // file had then, so the read that would only answer 0 is not made.
    std::size_t total = 0;
    for (;;) {
        const std::size_t want = std::min(sizeof buffer, MAX_DESCRIPTION_BYTES + 1 - total);
        const ssize_t got = read(fd, buffer, want);
        if (got > 0) {
            total += static_cast<std::size_t>(got);
            if (total > MAX_DESCRIPTION_BYTES) break;
            reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
            if (static_cast<std::size_t>(got) < want) break;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    exp_ptr exp = reader.finish();
    exp->too_large = total > MAX_DESCRIPTION_BYTES;
    return exp;
}

exp_ptr read_file(const std::string& path) {
    const int fd = open_description(AT_FDCWD, path.c_str());
    if (fd < 0) {
        report_unopened(path, errno);
        return nullptr;
    }
    const owned_fd closer(fd);
    return read_open_description(fd);
}

}  // namespace expdeployd
