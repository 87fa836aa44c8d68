/*
 * Reads the site's node list from a file, parses it, and answers questions about hosts against it.
 * read_node_list vets the file and hands its bytes to parse_node_list, which takes each line
 * through a control character check, words_of, host_fault and attribute_of before the node is
 * stored. A line that fails any step becomes a fault with its line number, and parsing goes on
 * with the next. Lookups go through the normalised spelling of a host, while the spelling as
 * written is kept for messages.
 */
#include "bed/node_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/constants.hpp"
#include "base/edit_distance.hpp"
#include "base/fd_io.hpp"
#include "base/owned_fd.hpp"
#include "base/quote.hpp"
#include "experiment/host.hpp"

namespace expdeployd {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Tab is let through because words_of treats it as a blank. The cast matters where char is signed:
// without it, bytes from 0x80 up would be negative and count as control characters.
bool control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

// Adds quotation marks only and escapes nothing, since fault texts carry the file's bytes as they
// are.
std::string quoted(std::string_view text) {
    std::string out(1, '"');
    out.append(text);
    out += '"';
    return out;
}

bool key_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

bool good_key(std::string_view key) {
    return !key.empty() && key.front() >= 'a' && key.front() <= 'z' && std::all_of(key.begin(), key.end(), key_byte);
}

// The words of a line without its comment: the host, then each attribute
// as written. Nothing, with fault set, when a quoted value is not closed.
std::optional<std::vector<std::string_view>> words_of(std::string_view line, std::string& fault) {
    // The words are views into the caller's text, so they are good only as long as that text is;
    // the parser copies what it keeps.
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (true) {
        while (at < line.size() && blank(line[at])) ++at;
        if (at == line.size() || line[at] == '#') return words;
        const std::size_t start = at;
        // A '#' ends a word even with no blank before it: "node1#old" gives the word "node1".
        while (at < line.size() && !blank(line[at]) && line[at] != '#') {
            // A value in quotes runs to the next quote, blanks and '#' included.
            if (line[at] == '"' && at > start && line[at - 1] == '=') {
                const std::size_t close = line.find('"', at + 1);
                if (close == std::string_view::npos) {
                    // The key runs from the start of the word to just before the '='. In rack="a b
                    // the word starts at 0 and the quote is at 5, so the four bytes "rack" are
                    // named.
                    fault = "the quoted value of " + quoted(line.substr(start, at - 1 - start)) + " has no closing '\"'";
                    return std::nullopt;
                }
                // Stops on the closing quote; the increment below then steps past it, so the quote
                // stays part of the word and attribute_of strips it.
                at = close;
            }
            ++at;
        }
        words.push_back(line.substr(start, at - start));
    }
}

// Why the host word cannot be a node; nothing when it can.
std::optional<std::string> host_fault(std::string_view host) {
    if (const auto fault = host_form_fault(host)) return "host " + quoted(host) + " " + *fault;
    if (const auto why = names_controller(host, {})) return "host " + quoted(host) + " is the controller itself (" + *why + ")";
    return std::nullopt;
}

// The attribute a word spells; nothing, with fault set, when it spells none.
std::optional<node_attribute> attribute_of(std::string_view word, std::string& fault) {
    // Only the first '=' divides the word, so a value may itself contain '='.
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) {
        fault = quoted(word) + " is no key=value attribute";
        return std::nullopt;
    }
    const std::string_view key = word.substr(0, equals);
    if (!good_key(key)) {
        fault = "the attribute key " + quoted(key) +
                " is not small letters, digits, '_' and '-' beginning with a letter";
        return std::nullopt;
    }
    std::string_view value = word.substr(equals + 1);
    // Quotes come off only as a pair, and the length check keeps a single '"' from counting as
    // both ends. Both k= and k="" give an empty value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return node_attribute{std::string(key), std::string(value)};
}

}  // namespace

// The pointer leads into nodes_, so it is good only while this list lives and is not assigned to.
const listed_node* site_nodes::find(std::string_view host) const {
    const auto found = index_.find(normalise_host(host));
    return found == index_.end() ? nullptr : &nodes_[found->second];
}

// Compares the nodes with their order, spelling and line numbers, but not the faults. A comment
// line inserted above a node therefore makes two lists differ, as the node's line has moved.
// index_ needs no comparison because it follows from nodes_.
bool site_nodes::operator==(const site_nodes& other) const {
    const auto same_node = [](const listed_node& a, const listed_node& b) {
        if (a.host != b.host || a.line != b.line || a.attributes.size() != b.attributes.size()) return false;
        for (std::size_t i = 0; i < a.attributes.size(); ++i)
            if (a.attributes[i].key != b.attributes[i].key || a.attributes[i].value != b.attributes[i].value) return false;
        return true;
    };
    return std::equal(nodes_.begin(), nodes_.end(), other.nodes_.begin(), other.nodes_.end(), same_node);
}

site_nodes parse_node_list(std::string_view text) {
    site_nodes list;
    int number = 0;
    while (!text.empty()) {
        // Blank and comment lines are counted too, so that the numbers in faults match the file.
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a line break. Then end is npos, and end + 1 would wrap to 0,
        // remove nothing and keep the loop running forever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Has to come before the control character check, which would otherwise leave out each
        // line of a file with CRLF line ends. Just one is dropped; a second is a fault.
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto left_out = [&](std::string why) { list.faults_.push_back({number, std::move(why)}); };
        // Covers the whole line, so a control character inside a comment leaves the line out as
        // well.
        if (const auto bad = std::find_if(line.begin(), line.end(), control); bad != line.end()) {
            left_out("the line holds the control character " + std::string(1, *bad));
            continue;
        }
        std::string fault;
        const std::optional<std::vector<std::string_view>> words = words_of(line, fault);
        if (!words) {
            left_out(fault);
            continue;
        }
        if (words->empty()) continue;
        const std::string_view host = words->front();
        if (const auto bad = host_fault(host)) {
            left_out(*bad);
            continue;
        }
        // Built aside and added only once everything on the line has passed, so a bad attribute
        // drops the host with it.
        listed_node node{std::string(host), {}, number};
        bool good = true;
        for (std::size_t i = 1; good && i < words->size(); ++i) {
            std::optional<node_attribute> attribute = attribute_of((*words)[i], fault);
            if (attribute && std::any_of(node.attributes.begin(), node.attributes.end(),
                                         [&](const node_attribute& a) { return a.key == attribute->key; })) {
                fault = "the attribute " + quoted(attribute->key) + " is given twice";
                // Makes a repeated key take the same way out as a malformed word: no attribute,
                // and the reason in fault.
                attribute.reset();
            }
            if (attribute) node.attributes.push_back(std::move(*attribute));
            else good = false;
        }
        if (!good) {
            left_out(fault);
            continue;
        }
        // The size before push_back is the place the node is about to take. This comes after the
        // other checks so that a bad line does not claim its host: a later good line for the same
        // host is still accepted.
        const auto [place, added] = list.index_.try_emplace(normalise_host(host), list.nodes_.size());
        if (!added) {
            const listed_node& first = list.nodes_[place->second];
            left_out("host " + quoted(host) + " is listed already, at line " + std::to_string(first.line) +
                     (first.host == host ? std::string() : " as " + quoted(first.host)));
            continue;
        }
        list.nodes_.push_back(std::move(node));
    }
    return list;
}

std::vector<std::string> unlisted_hosts(const site_nodes& list, const std::vector<std::string>& hosts) {
    std::vector<std::string> unlisted, seen;
    for (const std::string& host : hosts) {
        // Two spellings of one unlisted host share a normalised key, so only the first spelling is
        // reported.
        if (list.find(host) != nullptr) continue;
        std::string key = normalise_host(host);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        unlisted.push_back(host);
    }
    return unlisted;
}

std::vector<refusal> unlisted_refusals(const site_nodes& list, const std::string& list_path,
                                       const std::vector<std::string>& hosts) {
    std::vector<refusal> refusals;
    // Each host can be moved from because the vector is a temporary that lives until the loop
    // ends.
    for (std::string& host : unlisted_hosts(list, hosts)) refusals.push_back(unlisted_host_refusal(std::move(host), list_path));
    return refusals;
}

std::vector<std::string> nearest_nodes(const site_nodes& list, std::string_view host, std::size_t at_most) {
    const std::string wanted = normalise_host(host);
    // best starts as the largest distance allowed and shrinks to the smallest one found. For
    // "node9" it is max(1, 5 / 3) = 1, so "node1" at one edit qualifies and "node12" at two does
    // not.
    std::size_t best = std::max<std::size_t>(1, wanted.size() / 3);
    std::vector<std::string> nearest;
    for (const listed_node& node : list.nodes()) {
        const std::size_t distance = edit_distance(wanted, normalise_host(node.host));
        if (distance > best) continue;
        // A nearer node makes the earlier ones obsolete. Clearing them also frees room, so a
        // nearer node late in the list gets in even when at_most was already reached.
        if (distance < best) {
            nearest.clear();
            best = distance;
        }
        if (nearest.size() < at_most) nearest.push_back(node.host);
    }
    return nearest;
}

std::string not_a_node_text(std::string_view host, const std::vector<std::string>& nearest) {
    std::string text = escape_unprintable(host) + " is not a node of this bed";
    for (std::size_t i = 0; i < nearest.size(); ++i) {
        // The first test wins when there is just one name. Three names read "a, b or c".
        text += i == 0 ? "; did you mean " : i + 1 == nearest.size() ? " or " : ", ";
        text += escape_unprintable(nearest[i]);
    }
    return nearest.empty() ? text : text + "?";
}

std::optional<site_nodes> read_node_list(const std::string& path, std::string& problem) {
    problem.clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The checks below use
    // the open descriptor, so they concern the very file that is read, even if the path is
    // replaced meanwhile.
    const owned_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) {
        // A file that does not exist leaves problem empty, which is how a caller tells "no list"
        // from "unusable list".
        if (errno != ENOENT) problem = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(file.get(), &st) != 0) {
        problem = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        problem = path + " is no regular file";
        return std::nullopt;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        problem = path + " belongs to uid " + std::to_string(st.st_uid) + ", not to root";
        return std::nullopt;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = path + " may be written by others than its owner";
        return std::nullopt;
    }
    if (static_cast<std::size_t>(st.st_size) > MAX_NODE_LIST_BYTES) {
        problem = path + " is larger than " + std::to_string(MAX_NODE_LIST_BYTES / (1024 * 1024)) + " MiB";
        return std::nullopt;
    }
    std::string text;
    if (!read_fd(file.get(), MAX_NODE_LIST_BYTES, text)) {
        problem = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Bad lines do not make this fail: the result can be a list with faults and no nodes, which is
    // what checks_hosts is for.
    return parse_node_list(text);
}

}  // namespace expdeployd
