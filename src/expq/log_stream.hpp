// An experiment's log read as it grows, a piece at a time: where a line
// begins, and its bytes as a terminal may be given them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace expdeployd {

// Finds the first line of a stream that is exactly line (its '\n' included),
// fed in pieces; holds no more than one line's worth of the stream.
class line_finder {
public:
    explicit line_finder(std::string line) : line_(std::move(line)) {}

    // Feeds the next piece of the stream; the offset in the stream where the
    // line begins once it has been seen whole, else nothing.
    std::optional<std::uint64_t> feed(std::string_view piece);

    std::optional<std::uint64_t> found() const { return found_; }

private:
    std::string line_;
    std::uint64_t offset_ = 0;       // of the piece to come
    std::uint64_t line_start_ = 0;   // of the line being read
    std::size_t matched_ = 0;        // of it, equal to line_ so far
    bool mismatched_ = false;        // it is not the line
    std::optional<std::uint64_t> found_;
};

// Turns the bytes of a log into text a terminal shows as it is: each line
// escaped on its own, as the daemon escapes its lines (escape_unprintable).
// A line is given out once whole; a longer part of one, or what has come of
// it when flushed, is given out early, never cutting a UTF-8 character.
class line_escaper {
public:
    // The text of the whole lines in what has come so far.
    std::string feed(std::string_view bytes);

    // Also what has come of the line not yet ended, but for the start of a
    // character whose other bytes are still to come.
    std::string flush();

    // Everything left, the end of the stream having come.
    std::string finish();

private:
    std::string give_out(std::size_t keep);

    std::string partial_;
};

// A line not yet ended is given out in parts of at least this many bytes.
inline constexpr std::size_t LONG_LINE_BYTES = 64 * 1024;

// How many bytes at the end of text begin a UTF-8 character whose other
// bytes have not come yet (0 to 3).
std::size_t unfinished_character(std::string_view text);

}  // namespace expdeployd
