/*
 * Checks the quoting helpers from both sides: against fixed expected strings, and by handing the
 * quoted text to a real shell or YAML reader and comparing what comes back. The round trips spawn
 * a child that writes to a file in a scratch directory, wait for it, and then read the file.
 * Shells that are not installed are passed over, and the YAML round trip is skipped when its
 * reader does not work.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"

using namespace expdeployd;

namespace {

// What a shell makes of `printf %s <quoted>`: the bytes it hands printf.
std::string through_shell(const char* shell, const std::string& quoted) {
    // The directory must outlive the child and the read below. Its path goes into the script
    // between plain single quotes, so it must not contain one itself.
    testing_support::scratch_dir dir;
    const std::string out = (dir.path() / "out").string();
    const std::string script = "printf %s " + quoted + " > '" + out + "'";
    std::vector<char*> argv = {const_cast<char*>(shell), const_cast<char*>("-c"),
                               const_cast<char*>(script.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, shell, nullptr, nullptr, argv.data(), environ) != 0) return "<no shell>";
    int status;
    // The output is complete only once the shell has ended, so the wait has to come before the
    // read.
    waitpid(pid, &status, 0);
    return testing_support::read_whole(out);
}

// The script reaches the shell as a C string, so a value with a zero byte would cut it short; none
// belongs in this list. "-n" is harmless to printf here because it comes after the format.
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
    // A single quote cannot be escaped inside single quotes, so the text closes them, adds \' and
    // opens them again: 'it' then \' then 's'.
    EXPECT_EQ(sh_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(sh_quote(""), "''");
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
    // The last value is U+FFFF, a noncharacter that is still well-formed UTF-8.
    for (const char* good : {"", "blink", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf"})
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    // In order: a byte UTF-8 never uses, a lead byte alone, two overlong forms, a surrogate, a
    // code point above U+10FFFF, a continuation byte alone, and a sequence cut off after good
    // text.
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

namespace {

// What a YAML reader makes of the quoted text, or empty when none is installed.
std::optional<std::string> through_yaml(const std::string& quoted) {
    const char* python = "/usr/bin/python3";
    // Python decodes its arguments on the way in; surrogateescape turns them back into the
    // original bytes, so the YAML reader sees what yaml_quote wrote.
    const char* script =
        "import sys, yaml\n"
        "sys.stdout.buffer.write(yaml.safe_load(sys.argv[1].encode('utf-8', 'surrogateescape')).encode('utf-8'))\n";
    testing_support::scratch_dir dir;
    const std::string out = (dir.path() / "out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens the file as the child's standard output. No shell takes part, so the quoted text
    // arrives as one untouched argument.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv = {const_cast<char*>(python), const_cast<char*>("-c"), const_cast<char*>(script),
                               const_cast<char*>(quoted.c_str()), nullptr};
    pid_t pid;
    const int error = posix_spawn(&pid, python, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::nullopt;
    int status;
    waitpid(pid, &status, 0);
    // A missing yaml module or text that does not parse makes Python exit with a nonzero status,
    // which gives an empty result.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return testing_support::read_whole(out);
}

TEST(YamlQuote, AYamlReaderGetsBackTheOriginalText) {
    // Once the probe works, an empty result in the loop below no longer means a missing reader: it
    // compares unequal to the text and fails the test.
    if (!through_yaml("\"probe\"")) GTEST_SKIP() << "no YAML reader (python3-yaml) on this machine";
    const std::string texts[] = {"blink", " lead and trail ", "say \"hi\" \\o/", "a\nb\r\nc\td",
                                 "\x01\x1f\x7f", "nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9 bom\xef\xbb\xbf",
                                 "{{ lookup('pipe','id') }}", "#: - ? & * ! | > ' % @ `", "caf\xc3\xa9 \xf0\x9f\x98\x80"};
    for (const std::string& text : texts) EXPECT_EQ(through_yaml(yaml_quote(text)), text) << text;
}

}  // namespace

namespace {

TEST(EscapeUnprintable, KeepsOrdinaryTextByteForByte) {
    for (const char* name : {"", "blink test", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80 run",
                             "say \"hi\" 'there' $(id) {{ 7*7 }} %s", "\xc2\xa0 no-break", "\xef\xbf\xbf"})
        EXPECT_EQ(escape_unprintable(name), name) << name;
}

TEST(EscapeUnprintable, EscapesControlsSeparatorsBadBytesAndBackslashes) {
    // Here each byte is escaped by itself, so C2 85 gives \xC2\x85. A backslash is doubled, which
    // keeps a literal \x41 in the input apart from an escape. The length 9 carries the zero byte
    // into the string, and the literal split before "b" keeps that letter out of the hex escape.
    const std::pair<std::string, std::string> cases[] = {
        {"forged\nStarting deployment of \"[35999] forged\" ...", "forged\\x0AStarting deployment of \"[35999] forged\" ..."},
        {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
        {"cr\rtab\t", "cr\\x0Dtab\\x09"},
        {std::string("zero\0byte", 9), "zero\\x00byte"},
        {"\x7f\x1e", "\\x7F\\x1E"},
        {"\xc2\x85\xc2\x9b\xc2\x9f", "\\xC2\\x85\\xC2\\x9B\\xC2\\x9F"},
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9"},
        {"\xff\xfe", "\\xFF\\xFE"},
        {"cut \xe2\x82", "cut \\xE2\\x82"},
        {"\xc0\xaf overlong", "\\xC0\\xAF overlong"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"back\\slash \\x41", "back\\\\slash \\\\x41"},
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_unprintable(text), escaped) << text;
}

// Whatever the bytes, the result is one line of well-formed UTF-8 without a
// control character or a line separator.
TEST(EscapeUnprintable, NoBytesCanBreakOrColourTheLine) {
    // Puts every byte value before a line feed, a letter, continuation bytes, lead bytes and FF,
    // giving 256 * 9 pairs. The neighbouring pairs also meet, so a C2 that ends one pair is
    // followed by the first byte of the next.
    std::string every_pair;
    for (int a = 0; a < 256; ++a)
        for (int b : {0x0A, 0x41, 0x80, 0x85, 0xA8, 0xBF, 0xC2, 0xE2, 0xFF}) {
            every_pair += static_cast<char>(a);
            every_pair += static_cast<char>(b);
        }
    // The added two bytes end the input in the middle of a three-byte sequence.
    const std::string out = escape_unprintable(every_pair + "\xe2\x80");
    EXPECT_TRUE(is_valid_utf8(out));
    // The type must be unsigned: as a signed char, the bytes from 0x80 up would be negative and
    // count as below 0x20.
    for (unsigned char c : out) EXPECT_FALSE(c < 0x20 || c == 0x7F) << int{c};
    for (const char* separator : {"\xc2\x80", "\xc2\x85", "\xc2\x9f", "\xe2\x80\xa8", "\xe2\x80\xa9"})
        EXPECT_EQ(out.find(separator), std::string::npos) << separator;
}

}  // namespace
