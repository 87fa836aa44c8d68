// The site's list of its nodes (--nodes-file): one node a line, its host
// name as experimenters write it, then optional key=value attributes; '#'
// begins a comment. With a list, a host that it does not name is no node of
// the bed: expcheck calls it an error and the daemon refuses it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "experiment/refusal.hpp"

namespace expdeployd {

struct node_attribute {
    std::string key;
    std::string value;
};

struct listed_node {
    std::string host;                        // as written
    std::vector<node_attribute> attributes;  // in the order written
    int line = 0;
};

// A line of the list that was left out, and why (bytes from the file as they
// are: whoever shows it escapes it).
struct node_list_fault {
    int line = 0;
    std::string text;
};

class site_nodes {
public:
    // The nodes in the order listed, each host once under its normalised spelling.
    const std::vector<listed_node>& nodes() const { return nodes_; }
    // The lines left out, in order.
    const std::vector<node_list_fault>& faults() const { return faults_; }
    // The node that host names in any spelling (normalise_host); nothing when none.
    const listed_node* find(std::string_view host) const;

    bool operator==(const site_nodes& other) const;

private:
    friend site_nodes parse_node_list(std::string_view text);
    std::vector<listed_node> nodes_;
    std::vector<node_list_fault> faults_;
    std::unordered_map<std::string, std::size_t> index_;  // normalised host -> place in nodes_
};

// The list that text holds: every line checked, a bad one left out with its
// fault, the others kept. A line is a host (a host name or an address, not
// the controller's built-in names) and blank-separated attributes, each
// key=value or key="value with blanks"; a key is small letters, digits, '_'
// and '-', beginning with a letter, once a line. A host listed twice, in any
// spelling, is kept where it was first listed. A carriage return before a
// line break is dropped.
site_nodes parse_node_list(std::string_view text);

// Whether the list checks hosts at all: one that names no node (a file of
// comments alone, or of bad lines alone) is taken as no list, so that it
// refuses nothing.
inline bool checks_hosts(const site_nodes& list) { return !list.nodes().empty(); }

// The hosts, each once as first written, that list does not name.
std::vector<std::string> unlisted_hosts(const site_nodes& list, const std::vector<std::string>& hosts);

// The refusals, one per host as unlisted_hosts gives them, of a due
// experiment that books hosts the list at list_path does not name.
std::vector<refusal> unlisted_refusals(const site_nodes& list, const std::string& list_path,
                                       const std::vector<std::string>& hosts);

// The listed hosts nearest to host, as listed: those fewest edits away from
// its normalised spelling, when that is at most a third of its length (and
// at least one edit), at most at_most of them in the order of the list.
std::vector<std::string> nearest_nodes(const site_nodes& list, std::string_view host, std::size_t at_most = 3);

// "node9 is not a node of this bed; did you mean node1 or node3?", the
// suggestion left out when nearest is empty; every name escaped.
std::string not_a_node_text(std::string_view host, const std::vector<std::string>& nearest);

// The list in the file at path. Nothing, with problem empty, when there is
// no file at path (the site has no list); nothing, with problem set, when it
// cannot be used: it cannot be read, is no regular file, is larger than
// MAX_NODE_LIST_BYTES, or it is neither root's nor this process's user's, or
// others than its owner may write it (the list decides what the daemon, as
// root, deploys to).
std::optional<site_nodes> read_node_list(const std::string& path, std::string& problem);

}  // namespace expdeployd
