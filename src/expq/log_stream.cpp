/*
 * Both classes carry their state from one piece to the next, so a line or character may be split
 * anywhere between calls. line_finder compares in place and keeps only counters; line_escaper
 * gathers the unfinished line in partial_ and hands it out through give_out.
 */
#include "expq/log_stream.hpp"

#include <cstring>

#include "base/quote.hpp"

namespace expdeployd {

std::optional<std::uint64_t> line_finder::feed(std::string_view piece) {
    if (found_) return found_;
    const std::uint64_t piece_offset = offset_;
    offset_ += piece.size();
    std::size_t at = 0;
    while (at < piece.size()) {
        // The rest of a line that cannot match is skipped up to its '\n', over several pieces if
        // need be; matching starts afresh after it.
        if (mismatched_) {
            const void* end = std::memchr(piece.data() + at, '\n', piece.size() - at);
            if (end == nullptr) return std::nullopt;
            at = static_cast<std::size_t>(static_cast<const char*>(end) - piece.data()) + 1;
            line_start_ = piece_offset + at;
            mismatched_ = false;
            matched_ = 0;
            continue;
        }
        const std::size_t take = std::min(line_.size() - matched_, piece.size() - at);
        if (piece.compare(at, take, line_, matched_, take) != 0) {
            mismatched_ = true;
            // The line breaks where the piece differs from line_ are looked for from there.
            const std::string_view rest = piece.substr(at, take);
            std::size_t differs = 0;
            while (rest[differs] == line_[matched_ + differs]) ++differs;
            // Stops on the differing byte, which may itself be the '\n'. Looking for "ab\n" in
            // "a\nab\n": they differ at 1, the break is found there, and the line is found at
            // offset 2.
            at += differs;
            continue;
        }
        matched_ += take;
        at += take;
        if (matched_ == line_.size()) {
            found_ = line_start_;
            return found_;
        }
    }
    return std::nullopt;
}

std::size_t unfinished_character(std::string_view text) {
    // Looks back at most three bytes for the lead byte of a character.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
        // For a text ending in E2 82, the lead byte is met at back 2 with length 3, so 2 bytes are
        // unfinished.
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

std::string line_escaper::give_out(std::size_t keep) {
    std::string text = escape_unprintable(std::string_view(partial_).substr(0, partial_.size() - keep));
    partial_.erase(0, partial_.size() - keep);
    return text;
}

std::string line_escaper::feed(std::string_view bytes) {
    std::string text;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            partial_.append(bytes);
            // Keeps partial_ bounded when no line break comes, holding back only a split
            // character.
            if (partial_.size() >= LONG_LINE_BYTES) text += give_out(unfinished_character(partial_));
            break;
        }
        partial_.append(bytes.substr(0, end));
        text += give_out(0);
        text += '\n';
        bytes.remove_prefix(end + 1);
    }
    return text;
}

std::string line_escaper::flush() { return give_out(unfinished_character(partial_)); }

// Keeps nothing back: no more bytes will come to complete a cut character.
std::string line_escaper::finish() { return give_out(0); }

}  // namespace expdeployd
