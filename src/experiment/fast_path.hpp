// The reader's speed code: finding a node by its host and finding the
// separators of a node list. The format rules live in reader.cpp; what is
// here only makes them fast and must give the same answers as a plain walk.
//
// What it serves: the reader benchmark in bench/ (a 1 MiB description of long
// node lists, measured against reading the file and finding its line breaks)
// and descriptions whose node lists name many hosts, where a walk through
// every node for each entry and a byte-by-byte search for each separator
// would dominate the reading.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/constants.hpp"
#include "experiment/experiment.hpp"

#if defined(__SSE2__) && !defined(EXPDEPLOYD_NO_SIMD)
#define EXPDEPLOYD_SSE2 1
#include <emmintrin.h>
#else
#define EXPDEPLOYD_SSE2 0
#endif

namespace expdeployd {

// Whether a and b hold the same bytes; texts of 8 to 16 bytes, as hosts
// usually are, are compared without a call.
inline bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() < 8 || a.size() > 16) return a == b;
    std::uint64_t a_head, a_tail, b_head, b_tail;
    std::memcpy(&a_head, a.data(), 8);
    std::memcpy(&b_head, b.data(), 8);
    std::memcpy(&a_tail, a.data() + a.size() - 8, 8);
    std::memcpy(&b_tail, b.data() + b.size() - 8, 8);
    return ((a_head ^ b_head) | (a_tail ^ b_tail)) == 0;
}

// A hash of bytes, well mixed in its high bits. A text of 8 to 16 bytes, as
// hosts usually are, takes one multiplication; a longer or shorter one goes
// eight bytes at a time and is mixed further.
inline std::uint64_t host_hash(std::string_view bytes) {
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    const auto size = static_cast<std::uint64_t>(bytes.size());
    if (bytes.size() >= 8 && bytes.size() <= 16) {
        std::uint64_t head, tail;
        std::memcpy(&head, bytes.data(), 8);
        std::memcpy(&tail, bytes.data() + bytes.size() - 8, 8);
        return (head + std::rotl(tail, 29) + size) * k;
    }
    std::uint64_t h = size * k;
    std::size_t at = 0;
    for (; bytes.size() - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + at, 8);
        h = (h ^ word) * k;
    }
    if (at < bytes.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, bytes.size() - at);
        h = (h ^ word) * k;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

// Finds a node of the record by its host in a few steps instead of a walk
// through every node: open addressing over eight times MAX_NODES slots, so a
// free slot always ends a probe and most probes end at their first slot.
class host_index {
public:
    host_index() = default;

    // The index of the nodes already in the record; of two nodes with the
    // same host the earlier one is found.
    explicit host_index(const experiment& exp) : host_index() {
        for (int i = 0; i < exp.node_count; ++i) {
            std::size_t at;
            std::uint16_t tag;
            if (find(exp, exp.nodes[i].host, at, tag) < 0) insert(at, tag, i);
        }
    }

    // The node whose host is host, or -1; at and tag then say where and how
    // insert files it. A slot also keeps bits of the hash, so that a probe
    // looks at a node's host only when they match.
    int find(const experiment& exp, std::string_view host, std::size_t& at, std::uint16_t& tag) const {
        const std::uint64_t h = host_hash(host);
        tag = static_cast<std::uint16_t>(h >> 32);
        for (at = static_cast<std::size_t>(h >> (64 - slot_bits)); slots_[at].node_after != 0;
             at = (at + 1) & (slots - 1)) {
            const int node = slots_[at].node_after - 1;
            if (slots_[at].tag == tag && same_bytes(exp.nodes[node].host, host)) return node;
        }
        return -1;
    }

    void insert(std::size_t at, std::uint16_t tag, int node) {
        slots_[at] = slot{tag, static_cast<std::uint16_t>(node + 1)};
    }

private:
    static constexpr int slot_bits = 10;
    static constexpr std::size_t slots = std::size_t{1} << slot_bits;
    static_assert(slots >= 8 * MAX_NODES);
    // All zero when free, so that a new index is cleared at memset speed.
    struct slot {
        std::uint16_t tag;
        std::uint16_t node_after;  // the node's place in the record plus one
    };

    std::array<slot, slots> slots_{};
};

// The first '@' or ',' from p on, or end. Eight bytes at a time: a byte equal
// to a separator turns into a zero byte after the exclusive or.
inline const char* find_separator_by_words(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        constexpr std::uint64_t highs = 0x8080808080808080ull;
        constexpr std::uint64_t all_at = ones * '@';
        constexpr std::uint64_t all_comma = ones * ',';
        for (; end - p >= 8; p += 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            const std::uint64_t xa = word ^ all_at;
            const std::uint64_t xb = word ^ all_comma;
            // The lowest flagged byte is always a true zero byte.
            const std::uint64_t zeros = (((xa - ones) & ~xa) | ((xb - ones) & ~xb)) & highs;
            if (zeros != 0) return p + std::countr_zero(zeros) / 8;
        }
    }
    while (p != end && *p != '@' && *p != ',') ++p;
    return p;
}

#if EXPDEPLOYD_SSE2
// The offsets of the '@' and ',' of a node list in order, then the offset of
// its end. SSE2, which every x86-64 has, finds them 64 bytes at a time; the
// walk through the entries then steps from one offset to the next, and the
// search for one separator no longer waits on the search before it.
class separator_index {
public:
    // Room for any line that line_splitter hands over.
    static constexpr std::size_t max_bytes = LINE_BUFFER_SIZE;

    // For end - begin of at most max_bytes.
    separator_index(const char* begin, const char* end) : begin_(begin) {
        const auto size = static_cast<std::size_t>(end - begin);
        std::size_t offset = 0;
        for (; size - offset >= 64; offset += 64) add(scan(begin + offset), offset);
        if (offset < size && size >= 64) {
            // The last 64 bytes, shifted so that bit 0 stands for offset.
            add(scan(end - 64) >> (64 - (size - offset)), offset);
        } else if (offset < size) {
            char tail[64] = {};
            std::memcpy(tail, begin, size);
            add(scan(tail), offset);
        }
        offsets_[count_] = static_cast<std::uint16_t>(size);
    }

    // The first '@' or ',' from p on, or the end; p is never before the p of
    // the call before.
    const char* next(const char* p) {
        const auto at = static_cast<std::size_t>(p - begin_);
        while (offsets_[next_] < at) ++next_;
        return begin_ + offsets_[next_];
    }

private:
    // One bit for each '@' or ',' among 64 bytes.
    static std::uint64_t scan(const char* bytes) {
        std::uint64_t bits = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * i));
            const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('@')),
                                              _mm_cmpeq_epi8(chunk, _mm_set1_epi8(',')));
            bits |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(hits))} << (16 * i);
        }
        return bits;
    }

    // Appends the offsets of the bits of word, which stands for 64 bytes from offset on.
    void add(std::uint64_t word, std::size_t offset) {
        std::size_t count = count_;
        for (; word != 0; word &= word - 1)
            offsets_[count++] = static_cast<std::uint16_t>(offset + std::countr_zero(word));
        count_ = count;
    }

    const char* begin_;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::array<std::uint16_t, max_bytes + 1> offsets_;
};
#endif

// Calls walk(find) with the fastest separator search for the bytes from begin
// to end: find(p) is the first '@' or ',' from p on, or end, for p within them
// that never go back.
template <class Walk>
void with_separator_search([[maybe_unused]] const char* begin, const char* end, Walk&& walk) {
#if EXPDEPLOYD_SSE2
    if (static_cast<std::size_t>(end - begin) <= separator_index::max_bytes) {
        separator_index separators(begin, end);
        walk([&](const char* from) { return separators.next(from); });
        return;
    }
#endif
    walk([end](const char* from) { return find_separator_by_words(from, end); });
}

}  // namespace expdeployd
