// The reader's shortcuts against the plain walks they stand for: every
// separator search against a byte-by-byte loop, the host index against a walk
// through every node, over generated node lists.
#include "experiment/fast_path.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace expdeployd;

namespace {

const char* plain_find_separator(const char* p, const char* end) {
    while (p != end && *p != '@' && *p != ',') ++p;
    return p;
}

// Bytes that a node list holds, separators and blanks far more often than in
// real lists, so that runs of them and their absence both occur.
std::string generated_list(std::mt19937& random, std::size_t size) {
    static constexpr char alphabet[] = "@,@,@, ]ab-h1\r\x80\xff";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::uniform_int_distribution<int> run(0, 40);
    std::string list;
    while (list.size() < size) {
        const char c = alphabet[pick(random)];
        // Long stretches without a separator exercise the whole-word steps.
        list.append(c == 'a' ? static_cast<std::size_t>(run(random)) : 1, c);
    }
    list.resize(size);
    return list;
}

// Every start from begin to end, in order, as the walk through the entries asks.
template <class Find>
std::vector<std::size_t> answers(const std::string& list, Find&& find) {
    std::vector<std::size_t> found;
    const char* begin = list.data();
    for (const char* p = begin; p <= begin + list.size(); ++p) found.push_back(find(p) - begin);
    return found;
}

TEST(FastPath, SeparatorSearchesAgreeWithAByteLoop) {
    std::mt19937 random(20261222);
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= 200; ++size) sizes.push_back(size);
    for (std::size_t size : {255, 256, 257, 511, 640, 1000, 1023, 1024, 1025, 3000}) sizes.push_back(size);
    for (int round = 0; round < 4; ++round) {
        for (const std::size_t size : sizes) {
            const std::string list = generated_list(random, size);
            const char* end = list.data() + list.size();
            const auto plain = answers(list, [end](const char* p) { return plain_find_separator(p, end); });
            EXPECT_EQ(answers(list, [end](const char* p) { return find_separator_by_words(p, end); }), plain)
                << "words, size " << size;
#if EXPDEPLOYD_SSE2
            if (size <= separator_index::max_bytes) {
                separator_index index(list.data(), end);
                EXPECT_EQ(answers(list, [&](const char* p) { return index.next(p); }), plain)
                    << "SSE2 index, size " << size;
            }
#endif
            with_separator_search(list.data(), end, [&](auto find) {
                EXPECT_EQ(answers(list, find), plain) << "chosen search, size " << size;
            });
        }
    }
}

TEST(FastPath, HostIndexFindsWhatAWalkThroughTheNodesFinds) {
    std::mt19937 random(7);
    // Hosts shorter than 8, of 8 to 16 and longer than 16 bytes take different
    // hashes; near-equal names differ in the one byte that is checked last.
    std::vector<std::string> hosts;
    for (const std::string stem : {"", "h", "node", "node-0", "node-00", "rack-7.node-0", "a.very.long.host.name."})
        for (char last = '0'; last <= '9'; ++last) hosts.push_back(stem + last);
    hosts.push_back("");
    std::uniform_int_distribution<std::size_t> pick(0, hosts.size() - 1);

    for (int round = 0; round < 50; ++round) {
        const exp_ptr exp = new_exp();
        host_index index;
        for (int step = 0; step < 300; ++step) {
            const std::string& host = hosts[pick(random)];
            int walked = -1;
            for (int i = 0; i < exp->node_count && walked < 0; ++i)
                if (exp->nodes[i].host == host) walked = i;
            std::size_t at;
            std::uint16_t tag;
            const int found = index.find(*exp, host, at, tag);
            ASSERT_EQ(found, walked) << "host \"" << host << "\"";
            if (found < 0 && exp->node_count < MAX_NODES) {
                index.insert(at, tag, exp->node_count);
                exp->nodes[exp->node_count++].host = host;
            }
        }
        // An index built from the record finds the same nodes.
        const host_index rebuilt(*exp);
        for (const std::string& host : hosts) {
            std::size_t at, at_rebuilt;
            std::uint16_t tag, tag_rebuilt;
            EXPECT_EQ(rebuilt.find(*exp, host, at_rebuilt, tag_rebuilt), index.find(*exp, host, at, tag));
        }
    }
}

TEST(FastPath, SameBytesIsByteEquality) {
    const std::string base = "abcdefghijklmnopqrstu";
    for (std::size_t size = 0; size <= base.size(); ++size) {
        const std::string a = base.substr(0, size);
        EXPECT_TRUE(same_bytes(a, std::string(a)));
        for (std::size_t at = 0; at < size; ++at) {
            std::string b = a;
            b[at] = '!';
            EXPECT_FALSE(same_bytes(a, b)) << size << " " << at;
        }
        EXPECT_FALSE(same_bytes(a, a + "x"));
    }
}

}  // namespace
