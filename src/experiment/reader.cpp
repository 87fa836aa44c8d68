#include "experiment/reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "experiment/number.hpp"

namespace expdeployd {

namespace {

void add_entry(experiment& exp, std::string_view line, std::string_view host) {
    for (int i = 0; i < exp.node_count; ++i) {
        exp_node& node = exp.nodes[i];
        if (node.host != host) continue;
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
    exp_node& node = exp.nodes[exp.node_count++];
    node.host = host;
    node.config_lines[0] = line;
    node.config_line_count = 1;
}

// An entry is a configuration line, '@' and a host; anything after a second
// '@' is ignored. Entries without both parts are left out.
void process_entry(experiment& exp, std::string_view entry) {
    const std::size_t line_start = entry.find_first_not_of('@');
    if (line_start == std::string_view::npos) return;
    const std::size_t line_end = entry.find('@', line_start);
    if (line_end == std::string_view::npos) return;
    const std::size_t host_start = entry.find_first_not_of('@', line_end);
    if (host_start == std::string_view::npos) return;
    const std::size_t host_end = entry.find('@', host_start);
    add_entry(exp, entry.substr(line_start, line_end - line_start),
              entry.substr(host_start, host_end == std::string_view::npos ? std::string_view::npos
                                                                          : host_end - host_start));
}

// The value's first two bytes stand for the blank and the opening bracket.
void process_node_list(experiment& exp, std::string_view value) {
    if (value.size() < 2) return;
    std::string_view list = value.substr(2);
    const std::size_t start = list.find_first_not_of(']');
    if (start == std::string_view::npos) return;
    list = list.substr(start);
    list = list.substr(0, list.find(']'));

    bool first = true;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (!first && entry.front() == ' ') entry.remove_prefix(1);
        first = false;
        process_entry(exp, entry);
    }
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

}  // namespace

void process_line(std::string_view line, experiment& exp) {
    const std::size_t key_start = line.find_first_not_of(':');
    if (key_start == std::string_view::npos) return;
    const std::size_t colon = line.find(':', key_start);
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(key_start, colon - key_start);
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);

    if (auto field = text_field(key)) {
        exp.*field = std::string(without_first(value));
    } else if (key == "exp_id") {
        exp.exp_id = parse_int32(without_first(value));
        exp.exp_id_out_of_range = !exp.exp_id;
    } else if (key == "nodes") {
        process_node_list(exp, value);
    }
}

exp_ptr read_description(std::string_view bytes) {
    exp_ptr exp = new_exp();
    line_splitter lines;
    auto apply = [&](std::string_view line) { process_line(line, *exp); };
    lines.feed(bytes, apply);
    lines.finish(apply);
    return exp;
}

exp_ptr read_file(const std::string& path) {
    // Non-blocking, so that a FIFO put in place of a description cannot hold the scan.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        std::perror("Error while opening the file.\n");
        std::fprintf(stderr, "expdeployd: cannot open description %s: %s; skipped\n", path.c_str(),
                     std::strerror(error));
        return nullptr;
    }
    exp_ptr exp = new_exp();
    line_splitter lines;
    auto apply = [&](std::string_view line) { process_line(line, *exp); };
    char buffer[16384];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), apply);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fd);
    lines.finish(apply);
    return exp;
}

}  // namespace expdeployd
