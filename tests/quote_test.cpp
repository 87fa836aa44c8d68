#include "deploy/quote.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.hpp"

using namespace expdeployd;

namespace {

// What a shell makes of `printf %s <quoted>`: the bytes it hands printf.
std::string through_shell(const char* shell, const std::string& quoted) {
    testing_support::scratch_dir dir;
    const std::string out = (dir.path() / "out").string();
    const std::string script = "printf %s " + quoted + " > '" + out + "'";
    std::vector<char*> argv = {const_cast<char*>(shell), const_cast<char*>("-c"),
                               const_cast<char*>(script.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, shell, nullptr, nullptr, argv.data(), environ) != 0) return "<no shell>";
    int status;
    waitpid(pid, &status, 0);
    return testing_support::read_whole(out);
}

const std::vector<std::string> hostile = {
    "",          "plain",        "two words", "it's",        "\"double\"", "$(touch canary)",
    "`id`",      "a;b&&c||d",    "back\\slash\\", "{{ 7*7 }}", "line\nbreak", "tab\there",
    "'''",       "*?[a-z]~",     "$HOME ${x}", "\x01\x7f\xff\xfe", "-n",      "!event",
};

TEST(ShQuote, EveryShellReadsBackTheOriginalBytes) {
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        if (!std::filesystem::exists(shell)) continue;
        for (const std::string& value : hostile)
            EXPECT_EQ(through_shell(shell, sh_quote(value)), value) << shell << ": " << value;
    }
}

TEST(ShQuote, WritesSingleQuotesWithEmbeddedQuotesEscaped) {
    EXPECT_EQ(sh_quote("blink"), "'blink'");
    EXPECT_EQ(sh_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(sh_quote(""), "''");
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
    for (const char* good : {"", "blink", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf"})
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                            "\x80", "ab\xe2\x82"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(YamlQuote, EscapesWhatAReaderWouldChange) {
    const std::pair<std::string, std::string> cases[] = {
        {"blink", "\"blink\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"a\nb\tc\r", "\"a\\u000Ab\\u0009c\\u000D\""},
        {"\x7f", "\"\\u007F\""},
        {"\xc2\x85", "\"\\u0085\""},
        {"\xe2\x80\xa8", "\"\\u2028\""},
        {"{{ 7*7 }}", "\"{{ 7*7 }}\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(yaml_quote(text), quoted) << text;
}

}  // namespace
