/*
 * Checks how a node list is parsed, searched and read from disk, and what is said of a host that
 * is not on it. Most tests are tables: a row's text goes through parse_node_list, and the
 * resulting site_nodes is either flattened by shown() and faults() into plain strings or asked
 * about hosts. Nodes and faults come out of the same parse, so a grammar row states both. The last
 * test goes through read_node_list instead, with one path whose file is absent, then readable,
 * then writable by its group.
 */
#include "bed/node_list.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/quote.hpp"
#include "fixture.hpp"

namespace {

using expdeployd::site_nodes;
using expdeployd::parse_node_list;

// "host key=value ..." for each node, in order.
std::vector<std::string> shown(const site_nodes& list) {
    std::vector<std::string> lines;
    for (const expdeployd::listed_node& node : list.nodes()) {
        // The line number leads, so a row also checks the numbering after dropped lines. The
        // brackets make an empty value or blanks inside one visible, as in "note=[]".
        std::string line = std::to_string(node.line) + " " + node.host;
        for (const expdeployd::node_attribute& a : node.attributes) line += " " + a.key + "=[" + a.value + "]";
        lines.push_back(line);
    }
    return lines;
}

// Fault texts are escaped before they are compared, so a raw control byte in one could not pass
// unseen or upset the terminal when a test fails.
std::vector<std::string> faults(const site_nodes& list) {
    std::vector<std::string> lines;
    for (const expdeployd::node_list_fault& fault : list.faults())
        lines.push_back(std::to_string(fault.line) + ": " + expdeployd::escape_unprintable(fault.text));
    return lines;
}

TEST(NodeList, KeepsEachGoodLineAndTellsEachBadOneByItsNumber) {
    struct grammar_case {
        const char* what;
        std::string text;
        std::vector<std::string> nodes;
        std::vector<std::string> faults;
    };
    const grammar_case cases[] = {
        {"empty", "", {}, {}},
        {"comments and blank lines", "# the bed\n\n   \t\n  # node1\n", {}, {}},
        {"hosts alone, the last line without its break", "node1\nnode2", {"1 node1", "2 node2"}, {}},
        {"attributes and a comment after them",
         "node1 site=lab kind=pi4 # by the window\n",
         {"1 node1 site=[lab] kind=[pi4]"},
         {}},
        {"a quoted value with blanks and a '#'", "node1 note=\"radio #2 flaky\" site=a\n",
         {"1 node1 note=[radio #2 flaky] site=[a]"}, {}},
        {"an empty value", "node1 note=\n", {"1 node1 note=[]"}, {}},
        {"tabs between words, CRLF line ends", "node1\tsite=a\r\nnode2\r\n", {"1 node1 site=[a]", "2 node2"}, {}},
        {"addresses", "10.0.0.7\n2001:db8::1 kind=v6\n", {"1 10.0.0.7", "2 2001:db8::1 kind=[v6]"}, {}},
        {"a word that is no attribute", "node1\nnode2 rack3\nnode3\n", {"1 node1", "3 node3"},
         {"2: \"rack3\" is no key=value attribute"}},
        {"a key in capitals", "node1 Site=a\n", {},
         {"1: the attribute key \"Site\" is not small letters, digits, '_' and '-' beginning with a letter"}},
        {"an empty key", "node1 =a\n", {},
         {"1: the attribute key \"\" is not small letters, digits, '_' and '-' beginning with a letter"}},
        {"an attribute twice", "node1 site=a site=b\n", {}, {"1: the attribute \"site\" is given twice"}},
        {"a quote never closed", "node1 note=\"flaky\nnode2\n", {"2 node2"},
         {"1: the quoted value of \"note\" has no closing '\"'"}},
        {"a host that is no host", "no_de!\n-x\n", {},
         {"1: host \"no_de!\" is neither a host name (letters, digits, '.', '-', '_') nor an IP address",
          "2: host \"-x\" begins with '-', as no host name does"}},
        {"the controller's built-in names", "localhost\n127.0.0.1\n", {},
         {"1: host \"localhost\" is the controller itself (localhost or a loopback address)",
          "2: host \"127.0.0.1\" is the controller itself (localhost or a loopback address)"}},
        {"a control character", "node1 note=a\x1b[31m\nnode2\n", {"2 node2"},
         {"1: the line holds the control character \\x1B"}},
        {"a host twice, the first kept", "node1 site=a\nnode2\nnode1 site=b\n", {"1 node1 site=[a]", "2 node2"},
         {"3: host \"node1\" is listed already, at line 1"}},
        {"a host twice in other spellings", "node1\nNODE1\nnode1.\n10.1\n10.0.0.1\n", {"1 node1", "4 10.1"},
         {"2: host \"NODE1\" is listed already, at line 1 as \"node1\"",
          "3: host \"node1.\" is listed already, at line 1 as \"node1\"",
          "5: host \"10.0.0.1\" is listed already, at line 4 as \"10.1\""}},
    };
    for (const grammar_case& item : cases) {
        SCOPED_TRACE(item.what);
        const site_nodes list = parse_node_list(item.text);
        EXPECT_EQ(shown(list), item.nodes);
        EXPECT_EQ(faults(list), item.faults);
    }
}

TEST(NodeList, FindsAHostInAnySpellingOfIt) {
    const site_nodes list = parse_node_list("Node1\n10.1\n2001:db8:0:0::1\n");
    struct lookup {
        const char* host;
        const char* found;  // nullptr: not a node
    };
    // A match ignores case, one trailing dot and the way an address is written, and gives back the
    // list's own spelling. Two trailing dots are not forgiven.
    const lookup rows[] = {
        {"node1", "Node1"}, {"NODE1.", "Node1"}, {"10.0.0.1", "10.1"}, {"2001:db8::1", "2001:db8:0:0::1"},
        {"node2", nullptr}, {"node1..", nullptr},
    };
    for (const lookup& row : rows) {
        SCOPED_TRACE(row.host);
        const expdeployd::listed_node* node = list.find(row.host);
        // Stops the test on a mismatch. The rows that expect nullptr then skip the comparison
        // below.
        ASSERT_EQ(node != nullptr, row.found != nullptr);
        if (node) {
            EXPECT_EQ(node->host, row.found);
        }
    }
    // node9 and NODE9 are one host, so it is told once, in the spelling asked first. The result
    // keeps the order of the question.
    EXPECT_EQ(expdeployd::unlisted_hosts(list, {"node1", "node9", "NODE9", "10.0.0.1", "nod1"}),
              (std::vector<std::string>{"node9", "nod1"}));
}

TEST(NodeList, SuggestsTheNearestListedNames) {
    struct suggestion_case {
        const char* list;
        const char* host;
        const char* text;
    };
    // Names at a small distance are offered in the list's order, three at most: with node1 to
    // node5 listed, node9 is one letter from each, and node4 and node5 are left out. A swap of
    // neighbours is forgiven, as in gatewya, and so is case. The literal in the last row is split
    // after \x1b because the letters d and e and the digit 1 would otherwise be read as more hex
    // digits.
    const suggestion_case cases[] = {
        {"node1\nnode3\ngateway\n", "node9", "node9 is not a node of this bed; did you mean node1 or node3?"},
        {"node1\nnode3\ngateway\n", "nod1", "nod1 is not a node of this bed; did you mean node1?"},
        {"node1\nnode3\ngateway\n", "NDOE3", "NDOE3 is not a node of this bed; did you mean node3?"},
        {"node1\nnode3\ngateway\n", "gatewya", "gatewya is not a node of this bed; did you mean gateway?"},
        {"node1\nnode3\ngateway\n", "sensor12", "sensor12 is not a node of this bed"},
        {"node1\nnode2\nnode3\nnode4\nnode5\n", "node9",
         "node9 is not a node of this bed; did you mean node1, node2 or node3?"},
        {"node10\nnode1\nnode12\n", "node11", "node11 is not a node of this bed; did you mean node10, node1 or node12?"},
        {"node10\nnode12\nnode1\n", "node1x", "node1x is not a node of this bed; did you mean node10, node12 or node1?"},
        {"", "node9", "node9 is not a node of this bed"},
        {"node1\n", "no\x1b""de1", "no\\x1Bde1 is not a node of this bed; did you mean node1?"},
    };
    for (const suggestion_case& item : cases) {
        SCOPED_TRACE(item.host);
        const site_nodes list = parse_node_list(item.list);
        EXPECT_EQ(expdeployd::not_a_node_text(item.host, expdeployd::nearest_nodes(list, item.host)), item.text);
    }
}

TEST(NodeList, IsReadOnlyFromAFileThatOnlyItsOwnerMayWrite) {
    testing_support::scratch_dir dir;
    const std::string path = (dir.path() / "nodes").string();
    std::string problem;
    // An absent file and an unusable one both give no list; the empty problem is what tells them
    // apart.
    EXPECT_FALSE(expdeployd::read_node_list(path, problem));
    EXPECT_EQ(problem, "") << "no file: no list, and nothing wrong";

    testing_support::write_file(path, "node1\nnode2 rack3\n");
    // The mode is set outright, so neither the umask nor the mode the file was created with
    // matters.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const std::optional<site_nodes> list = expdeployd::read_node_list(path, problem);
    ASSERT_TRUE(list) << problem;
    // A bad line does not make the file unusable: the good node comes back along with the fault.
    EXPECT_EQ(shown(*list), std::vector<std::string>{"1 node1"});
    EXPECT_EQ(faults(*list), std::vector<std::string>{"2: \"rack3\" is no key=value attribute"});

    // Write permission for the group alone is enough for refusal, whatever the lines hold.
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    EXPECT_FALSE(expdeployd::read_node_list(path, problem));
    EXPECT_EQ(problem, path + " may be written by others than its owner");
    // The folder itself is passed as the list here. The exact text also shows that problem is
    // replaced, not added to, since it still held the previous refusal.
    EXPECT_FALSE(expdeployd::read_node_list(dir.path().string(), problem));
    EXPECT_EQ(problem, dir.path().string() + " is no regular file");
}

}  // namespace
