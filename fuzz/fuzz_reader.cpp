// Whole description files, as bytes, through read_file; the same bytes through
// read_description and through the line splitter in uneven pieces must give the
// same record, and every record must keep its invariants. The nodes must be
// those that the node-entry walk's entries give when each host is looked up
// by a walk through the nodes instead of the reader's host index.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deploy/commands.hpp"
#include "experiment/deployable.hpp"
#include "experiment/keys.hpp"
#include "experiment/reader.hpp"
#include "record_invariants.hpp"

namespace {

std::string scratch_file;

void remove_scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(scratch_file).parent_path(), ignored);
}

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_reader: %s %s\n", what, detail.c_str());
    std::abort();
}

void write_scratch(const std::uint8_t* data, std::size_t size) {
    const int fd = open(scratch_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create", scratch_file);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = write(fd, data + done, size - done);
        if (wrote <= 0) fail("cannot write", scratch_file);
        done += static_cast<std::size_t>(wrote);
    }
    close(fd);
}

// Feeds the bytes in pieces whose sizes come from the bytes themselves, and
// checks each line the splitter hands over.
expdeployd::exp_ptr read_in_pieces(std::string_view bytes) {
    using expdeployd::line_splitter;
    expdeployd::exp_ptr exp = expdeployd::new_exp();
    line_splitter lines;
    std::string joined;
    bool last_seen = false;
    auto apply = [&](std::string_view line) {
        if (last_seen) fail("a line after the last one");
        if (line.empty() || line.size() > line_splitter::max_line) fail("line of bad length");
        const std::size_t first_break = line.find('\n');
        if (first_break != std::string_view::npos && first_break + 1 != line.size())
            fail("line break inside a line");
        if (first_break == std::string_view::npos && line.size() != line_splitter::max_line)
            last_seen = true;  // only the final line may end short without a line break
        joined.append(line);
        expdeployd::process_line(line, *exp);
    };
    std::size_t at = 0;
    std::uint32_t state = 2166136261u;
    while (at < bytes.size()) {
        state = (state ^ static_cast<unsigned char>(bytes[at])) * 16777619u;
        const std::size_t piece = 1 + state % 1500;
        const std::size_t take = piece < bytes.size() - at ? piece : bytes.size() - at;
        lines.feed(bytes.substr(at, take), apply);
        at += take;
    }
    lines.finish(apply);
    if (joined != bytes) fail("lines do not add up to the input");
    return exp;
}

using node_list_model = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The nodes of the description built from the walk's taken entries, each host
// found by comparing it with every node's, within the record's limits.
node_list_model nodes_by_walk(std::string_view bytes) {
    node_list_model nodes;
    auto add = [&](const expdeployd::node_entry& entry) {
        if (entry.host.empty()) return;
        for (auto& [host, lines] : nodes) {
            if (host != entry.host) continue;
            if (lines.size() < expdeployd::MAX_CONFIG_LINES) lines.emplace_back(entry.config_line);
            return;
        }
        if (nodes.size() < expdeployd::MAX_NODES)
            nodes.push_back({std::string(entry.host), {std::string(entry.config_line)}});
    };
    auto apply = [&](std::string_view line) {
        const auto split = expdeployd::split_line(line);
        if (!split) return;
        const expdeployd::description_key* key = expdeployd::find_key(split->key);
        if (key != nullptr && key->kind == expdeployd::key_kind::nodes) expdeployd::walk_node_entries(split->value, add);
    };
    expdeployd::line_splitter lines;
    lines.feed(bytes, apply);
    lines.finish(apply);
    return nodes;
}

node_list_model nodes_of(const expdeployd::experiment& exp) {
    node_list_model nodes;
    for (int i = 0; i < exp.node_count; ++i) {
        const expdeployd::exp_node& node = exp.nodes[i];
        nodes.push_back({node.host, {node.config_lines.begin(), node.config_lines.begin() + node.config_line_count}});
    }
    return nodes;
}

// The refusal rules read every field, and the builders every field of a
// record that passes them; run them under the sanitizers on whatever the
// reader stored.
void use_record(const expdeployd::experiment& exp) {
    const expdeployd::deploy_settings settings;
    std::size_t total = expdeployd::format_exp(exp).size();
    expdeployd::exp_ptr copy = expdeployd::new_exp();
    *copy = exp;
    const expdeployd::vetted_exp vetted = expdeployd::vet_exp(std::move(copy));
    if (const auto* refusals = std::get_if<std::vector<expdeployd::refusal>>(&vetted)) {
        if (refusals->empty()) fail("refused without a reason");
        total += refusals->size();
    } else {
        const expdeployd::deployable& ready = std::get<expdeployd::deployable>(vetted);
        if (static_cast<int>(ready.nodes().size()) != exp.node_count) fail("vetting lost nodes");
        total += expdeployd::inventory_text(ready, settings).size();
        total += expdeployd::playbook_command(ready, settings).argv.size();
        total += expdeployd::compile_command(ready, settings, "fuzz").argv.size();
        for (const expdeployd::exp_node& node : ready.nodes())
            total += expdeployd::push_command(ready, node, settings).input->size();
    }
    if (total == 0) fail("builders gave nothing");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-reader.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    scratch_file = pattern + "/description";
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    write_scratch(data, size);
    const expdeployd::exp_ptr from_file = expdeployd::read_file(scratch_file);
    if (!from_file) fail("read_file gave no record");
    if (const std::string broken = expdeployd_checks::invariant_violation(*from_file); !broken.empty())
        fail("invariant broken:", broken);

    const expdeployd::exp_ptr from_memory = expdeployd::read_description(bytes);
    if (!expdeployd_checks::same_record(*from_file, *from_memory))
        fail("read_file and read_description disagree");
    const expdeployd::exp_ptr from_pieces = read_in_pieces(bytes);
    if (!expdeployd_checks::same_record(*from_file, *from_pieces))
        fail("reading in pieces changes the record");
    if (nodes_by_walk(bytes) != nodes_of(*from_file)) fail("the host index and a walk through the nodes disagree");
    use_record(*from_file);
    return 0;
}
