// Reading a log a piece at a time: finding a deployment's header, and
// escaping what is printed line by line without cutting a character.
#include <gtest/gtest.h>

#include "base/quote.hpp"
#include "expq/log_stream.hpp"

using namespace expdeployd;

namespace {

// The offset found when text is fed in pieces of size bytes.
std::optional<std::uint64_t> find_in_pieces(const std::string& line, const std::string& text, std::size_t size) {
    line_finder finder(line);
    std::optional<std::uint64_t> found;
    // One finder takes all the pieces, so a line may be split between them. The offset counts from
    // the start of the whole text, not of the piece. substr shortens the last piece, and size must
    // not be 0.
    for (std::size_t at = 0; at < text.size() && !found; at += size) found = finder.feed(std::string_view(text).substr(at, size));
    return found;
}

TEST(LineFinder, FindsTheFirstWholeLineWhateverThePieces) {
    const std::string header = "==> expdeployd: deployment of exp12 at 2030-01-01T10:00:05Z\n";
    // Cuts ":05Z" and the newline and puts a newline back, so the line agrees with the header up
    // to the minute and then ends early.
    const std::string shorter = header.substr(0, header.size() - 5) + "\n";
    struct row {
        const char* what;
        std::string text;
        // The offset of the header's first byte: after "a\nbb\n", which is 5 bytes, it is 5.
        std::optional<std::uint64_t> at;
    } rows[] = {
        {"at the start", header + "more\n", 0},
        {"after other lines", "a\nbb\n" + header, 5},
        {"after a line that begins like it", shorter + header, shorter.size()},
        {"after a line that holds it", "x" + header + header, header.size() + 1},
        {"after the header of another deployment",
         "==> expdeployd: deployment of exp12 at 2029-01-01T10:00:05Z\n" + header, header.size()},
        {"only the first of two", header + header, 0},
        {"not there, cut short", "a\n" + header.substr(0, header.size() - 1), std::nullopt},
        {"not there, longer", "a\n" + header.substr(0, header.size() - 1) + " and more\n", std::nullopt},
        {"not there at all", std::string(100000, 'x') + "\n", std::nullopt},
    };
    for (const row& r : rows)
        for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, header.size(), std::size_t{4096}})
            EXPECT_EQ(find_in_pieces(header, r.text, size), r.at) << r.what << ", pieces of " << size;
}

TEST(LineEscaper, EachLineEscapedOnItsOwn) {
    line_escaper escaper;
    // feed() gives out whole lines and keeps the rest, which flush() then hands over.
    std::string out = escaper.feed("plain\n\x1b]0;pwned\x07\x1b[2J\nnot ended");
    EXPECT_EQ(out, "plain\n\\x1B]0;pwned\\x07\\x1B[2J\n");
    EXPECT_EQ(escaper.flush(), "not ended");
    // The same line goes on after the flush. A carriage return is escaped even right before the
    // newline.
    EXPECT_EQ(escaper.feed(" yet\r\n"), " yet\\x0D\n");
    EXPECT_EQ(escaper.finish(), "");
}

TEST(LineEscaper, ACharacterCutBetweenPiecesStaysWhole) {
    // A two-byte letter, a line separator that is valid but unprintable, a four-byte character and
    // a byte that is never valid.
    const std::string text = "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xff end\n";
    std::string whole;
    line_escaper escaper;
    for (char byte : text) {
        whole += escaper.feed(std::string(1, byte));
        // Flushing after each byte is the hardest case: the opening bytes of a character must be
        // held back even then.
        whole += escaper.flush();
    }
    whole += escaper.finish();
    // The newline is taken off before escaping and added again, as the escaper leaves line ends
    // raw.
    EXPECT_EQ(whole, escape_unprintable(text.substr(0, text.size() - 1)) + "\n");
    EXPECT_EQ(whole, "caf\xc3\xa9 \\xE2\\x80\\xA8 \xf0\x9f\x98\x80 \\xFF end\n");
}

TEST(LineEscaper, ALongLineIsGivenOutInParts) {
    line_escaper escaper;
    // Exactly LONG_LINE_BYTES bytes without a newline, the last of them the first half of a
    // character.
    const std::string part = escaper.feed(std::string(LONG_LINE_BYTES - 1, 'a') + "\xc3");
    EXPECT_EQ(part, std::string(LONG_LINE_BYTES - 1, 'a')) << "the character's first byte is kept back";
    EXPECT_EQ(escaper.feed("\xa9\n"), "\xc3\xa9\n");
    EXPECT_EQ(escaper.feed("\xc3"), "");
    EXPECT_EQ(escaper.finish(), "\\xC3") << "at the end, what is left is escaped";
}

TEST(LineEscaper, UnfinishedCharacters) {
    struct row {
        std::string text;
        // How many bytes at the end begin a character that is not complete. Continuation bytes
        // with no opening byte count as 0, since nothing that follows could complete them.
        std::size_t unfinished;
    } rows[] = {
        {"", 0}, {"a", 0}, {"\xc3", 1}, {"a\xc3\xa9", 0}, {"\xe2\x80", 2}, {"\xe2\x80\xa8", 0},
        {"\xf0\x9f\x98", 3}, {"\xf0\x9f\x98\x80", 0}, {"\x80\x80\x80\x80", 0}, {"a\x80", 0},
    };
    for (const row& r : rows) EXPECT_EQ(unfinished_character(r.text), r.unfinished) << escape_unprintable(r.text);
}

}  // namespace
