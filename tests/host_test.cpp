/*
 * Checks how a host name or address is brought to one spelling, and how that spelling decides
 * whether a host is the controller, the machine the daemon itself runs on. names_controller
 * answers with the reason, or nullopt for another machine. It knows localhost and the loopback
 * addresses by itself and takes the rest from a table. make_controller_names builds that table
 * from a host name, the text of a hosts file and a list of addresses, so most cases use made-up
 * input; the last test fills it through read_controller_names from the real machine.
 */
#include "experiment/host.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>

#include "experiment/this_machine.hpp"
#include "fixture.hpp"

using namespace expdeployd;

namespace {

TEST(NormaliseHost, OneSpellingForEveryComparison) {
    const std::pair<std::string, std::string> cases[] = {
        {"node1", "node1"},
        {"NODE1", "node1"},
        {"Node-1.Example.ORG", "node-1.example.org"},
        {"node2.", "node2"},
        {"node2..", "node2."},  // one dot only
        {"2001:db8::1", "2001:db8::1"},
        {"2001:db8:0:0::1", "2001:db8::1"},
        {"2001:DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"::FFFF:0a00:0001", "::ffff:10.0.0.1"},
        {"10.0.0.1", "10.0.0.1"},
        {"10.0.0.1.", "10.0.0.1"},
        {"10.1", "10.0.0.1"},  // as the resolver reads it
        {"0x0a.0.0.1", "10.0.0.1"},
        {"n_1", "n_1"},
        {"10.0.0.1x", "10.0.0.1x"},    // a name, not an address
        {"1e100", "1e100"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {std::string("10.0.0.1\0x", 10), std::string("10.0.0.1\0x", 10)},
        {"caf\xc3\x89", "caf\xc3\x89"},  // only ASCII letters fold
        {"", ""},
    };
    for (const auto& [host, normal] : cases) EXPECT_EQ(normalise_host(host), normal) << host;
}

// An empty table, so that a match can come only from the built-in rules.
const controller_names no_names;

TEST(Controller, BuiltInNamesNeedNoTable) {
    for (const char* host : {"localhost", "LocalHost.", "a.localhost", "127.0.0.1", "127.9.9.9", "127.1",
                             "2130706433", "0x7f.1", "0.0.0.0", "::1", "::", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1",
                             "127.0.0.1.", "::1."})
        EXPECT_EQ(names_controller(host, no_names), "localhost or a loopback address") << host;
    // mylocalhost only ends in the same letters, without the dot that makes a.localhost match, and
    // an IPv4-mapped address counts only if the IPv4 address inside it does.
    for (const char* host : {"node1", "10.0.0.7", "2001:db8::7", "fe80::1", "::ffff:10.0.0.1", "mylocalhost", "vm"})
        EXPECT_EQ(names_controller(host, no_names), std::nullopt) << host;
}

// A Debian machine called vm, with one interface on 192.0.2.10 and 2001:db8::10.
const std::string hosts_file =
    "127.0.0.1\tlocalhost\n"
    "127.0.1.1\tvm.example.org vm   # its own name\n"
    "192.0.2.10 bed-controller\n"
    "  2001:db8::10\tctl6\n"
    "192.0.2.20 node20\n"
    "# 192.0.2.10 commented-out\n"
    "::1     localhost ip6-localhost ip6-loopback\n"
    "ff02::1 ip6-allnodes\n"
    "fe00::0 ip6-localnet\n"
    "127.1 not-standard-notation\n"
    "garbage line\n"
    "10.0.0.5\n";

TEST(Controller, ItsOwnNamesAddressesAndWhatTheHostsFileMapsToThem) {
    // The short name vm is derived from the full one by cutting at the first dot.
    const controller_names own = make_controller_names("vm.example.org", hosts_file, {"127.0.0.1", "192.0.2.10", "::1", "2001:db8::10"});
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"vm", "this machine's host name"},
        {"VM.", "this machine's host name"},
        {"vm.example.org", "this machine's host name"},
        {"ip6-localhost", "/etc/hosts maps it to this machine"},
        {"IP6-LOOPBACK", "/etc/hosts maps it to this machine"},
        {"bed-controller", "/etc/hosts maps it to this machine"},
        {"ctl6", "/etc/hosts maps it to this machine"},
        {"192.0.2.10", "an address of this machine"},
        {"::ffff:192.0.2.10", "an address of this machine"},
        {"2001:db8:0::10", "an address of this machine"},
        {"localhost", "localhost or a loopback address"},
        {"node20", std::nullopt},
        {"192.0.2.20", std::nullopt},
        {"ip6-allnodes", std::nullopt},
        {"ip6-localnet", std::nullopt},
        {"commented-out", std::nullopt},
        {"not-standard-notation", std::nullopt},  // the resolver skips that line too
        {"line", std::nullopt},
        {"vm2", std::nullopt},
        {"vm..", std::nullopt},  // one dot only, as normalise_host drops
        {"example.org", std::nullopt},
    };
    for (const auto& [host, why] : cases) EXPECT_EQ(names_controller(host, own), why) << host;
}

TEST(Controller, AShortHostNameHasNoOtherForm) {
    const controller_names own = make_controller_names("vm", "", {});
    EXPECT_EQ(names_controller("vm", own), "this machine's host name");
    // The full and the short form are the same here and make one entry. An empty host name makes
    // none.
    EXPECT_EQ(own.size(), 1u);
    EXPECT_EQ(make_controller_names("", "", {}).size(), 0u);
}

// The thin reader over this machine itself, with a hosts file of the test's own.
TEST(Controller, ReadFromThisMachine) {
    testing_support::scratch_dir dir;
    const auto hosts = dir.path() / "hosts";
    testing_support::write_file(hosts, "127.0.1.1 expdeployd-test-alias\n::1 ip6-localhost\n");
    const controller_names own = read_controller_names(hosts.string());
    // One byte is held back and the buffer starts zeroed, since gethostname need not end a name
    // that it cut short.
    char name[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(names_controller(name, own), "this machine's host name") << name;
    EXPECT_EQ(names_controller("expdeployd-test-alias", own), "/etc/hosts maps it to this machine");
    EXPECT_EQ(names_controller("ip6-localhost", own), "/etc/hosts maps it to this machine");
    EXPECT_EQ(names_controller("node1", own), std::nullopt);
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    int addresses = 0;
    for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        // An interface without an address is listed with a null pointer.
        if (at->ifa_addr == nullptr) continue;
        const int family = at->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN];
        // The cast gives both branches a common type, as pointers to in_addr and in6_addr have
        // none.
        const void* bytes = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr)
                                              : &reinterpret_cast<const sockaddr_in6*>(at->ifa_addr)->sin6_addr;
        ASSERT_NE(inet_ntop(family, bytes, text, sizeof text), nullptr);
        // Any reason will do: a loopback interface is matched by the built-in rule, the others by
        // the table.
        EXPECT_NE(names_controller(text, own), std::nullopt) << "interface " << at->ifa_name << " " << text;
        ++addresses;
    }
    freeifaddrs(list);
    // Without this the loop would pass even if it had checked nothing.
    EXPECT_GT(addresses, 0) << "not even a loopback address";
    // A hosts file that cannot be read costs only the names it would have added; the host name is
    // still known.
    const controller_names without_file = read_controller_names((dir.path() / "absent").string());
    EXPECT_EQ(names_controller("expdeployd-test-alias", without_file), std::nullopt);
    EXPECT_EQ(names_controller(name, without_file), "this machine's host name");
}

}  // namespace
