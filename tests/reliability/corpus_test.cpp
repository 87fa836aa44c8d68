// The fuzz corpus, kept in the repository, run in the ordinary build: the
// reader keeps its invariants on every description in it, and the quoted
// form of every value in it reads back whole in real shells.
#include <gtest/gtest.h>

#include <random>

#include "base/quote.hpp"
#include "experiment/reader.hpp"
#include "record_invariants.hpp"
#include "shell_word.hpp"
#include "support.hpp"

namespace {

using namespace reliability;

// Paths of the regular files in one target's folder. A missing folder makes directory_iterator
// throw, so the test fails instead of passing on nothing.
std::vector<fs::path> corpus(const std::string& target) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(FUZZ_CORPUS_DIR) / target))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // The listing order is up to the file system; sorting gives each run the same order.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzCorpus, ReaderKeepsTheRecordInvariantsOnEveryDescription) {
    const auto files = corpus("reader");
    // Without a floor, an emptied corpus would pass with no description read.
    ASSERT_GE(files.size(), 40u);
    for (const fs::path& file : files) {
        const expdeployd::exp_ptr exp = expdeployd::read_file(file.string());
        ASSERT_NE(exp, nullptr) << file;
        EXPECT_EQ(expdeployd_checks::invariant_violation(*exp), "") << file;
        // Reading by path and reading the same bytes from memory must give equal records.
        const auto again = expdeployd::read_description(testing_support::read_whole(file));
        EXPECT_TRUE(expdeployd_checks::same_record(*exp, *again)) << file;
    }
}

TEST(FuzzCorpus, InvariantCheckCatchesABrokenRecord) {
    auto exp = expdeployd::read_description("nodes: [a@h1, b@h2]\n");
    // The untouched record has to pass first, or the breaks below would prove nothing.
    ASSERT_EQ(expdeployd_checks::invariant_violation(*exp), "");
    // Each entry spoils one thing in a valid two-node record: "same host" turns h2 into h1, which
    // node 0 already has, and nodes[5] lies past the two counted nodes.
    const std::pair<const char*, std::function<void(expdeployd::experiment&)>> breaks[] = {
        {"same host", [](auto& e) { e.nodes[1].host = "h1"; }},
        {"separator", [](auto& e) { e.nodes[0].config_lines[0] = "a,b"; }},
        {"line break", [](auto& e) { e.nodes[1].host = "h\n"; }},
        {"empty host", [](auto& e) { e.nodes[0].host.clear(); }},
        {"no lines", [](auto& e) { e.nodes[0].config_line_count = 0; }},
        {"node beyond count", [](auto& e) { e.nodes[5].host = "x"; }},
        {"count over 128", [](auto& e) { e.node_count = 129; }},
    };
    for (const auto& [what, apply] : breaks) {
        // A fresh record each time, so one break cannot hide whether the next is caught.
        auto broken = expdeployd::read_description("nodes: [a@h1, b@h2]\n");
        apply(*broken);
        EXPECT_NE(expdeployd_checks::invariant_violation(*broken), "") << what;
    }
}

// The values of the sh_quote corpus (seeds and inputs the fuzzer found),
// and as many random byte strings again.
std::vector<std::string> quote_samples() {
    std::vector<std::string> values;
    for (const fs::path& file : corpus("sh_quote")) {
        std::string value = testing_support::read_whole(file);
        // A program argument ends at its first zero byte, so such a value could not reach the
        // shell whole.
        if (value.find('\0') == std::string::npos) values.push_back(std::move(value));
    }
    // The fixed seed repeats the same byte strings in every run.
    std::mt19937 random(20240301);
    // Taken before the loop, which grows values: testing against values.size() would never end.
    const std::size_t from_corpus = values.size();
    for (std::size_t i = 0; i < from_corpus; ++i) {
        std::string value(random() % 64, ' ');
        // The remainder is 0 to 254, so the byte is 1 to 255 and never zero.
        for (char& c : value) c = static_cast<char>(1 + random() % 255);
        values.push_back(std::move(value));
    }
    return values;
}

struct shell_case {
    const char* shell;
    const char* locale;
};

// googletest finds this by argument type and shows it as the parameter in failure messages.
void PrintTo(const shell_case& c, std::ostream* os) { *os << c.shell << " with LC_ALL=" << c.locale; }

class QuotedInShell : public testing::TestWithParam<shell_case> {};

TEST_P(QuotedInShell, ReadsBackTheOriginalBytes) {
    const std::string shell = GetParam().shell;
    if (!find_program(shell)) GTEST_SKIP() << shell << " is not installed";
    const auto values = quote_samples();
    // Half the samples are random, so 100 means at least 50 came from the corpus.
    ASSERT_GE(values.size(), 100u);
    for (const std::string& value : values) {
        const std::string quoted = expdeployd::sh_quote(value);
        ASSERT_EQ(expdeployd_checks::read_quoted_word(quoted), value);
        // The format %s leaves backslashes and percent signs in the value alone and adds no
        // newline, so the output can be compared byte for byte.
        const run_result got = run_capture({shell, "-c", "printf %s " + quoted},
                                           {std::string("LC_ALL=") + GetParam().locale});
        ASSERT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 0) << quoted;
        ASSERT_EQ(got.out, value) << shell << " read " << quoted;
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, QuotedInShell,
                         testing::Values(shell_case{"sh", "C"}, shell_case{"bash", "C"},
                                         shell_case{"bash", "C.UTF-8"}, shell_case{"dash", "C"}),
                         [](const auto& info) {
                             std::string name = std::string(info.param.shell) + "_" + info.param.locale;
                             // Test names may hold only letters, digits and underscores: bash with
                             // C.UTF-8 becomes bash_C_UTF_8.
                             for (char& c : name) if (c == '.' || c == '-') c = '_';
                             return name;
                         });

}  // namespace
