#include "experiment/reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "experiment/number.hpp"

namespace expdeployd {

namespace {

// Whether a and b hold the same bytes; texts of 8 to 16 bytes, as hosts
// usually are, are compared without a call.
bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() < 8 || a.size() > 16) return a == b;
    std::uint64_t a_head, a_tail, b_head, b_tail;
    std::memcpy(&a_head, a.data(), 8);
    std::memcpy(&b_head, b.data(), 8);
    std::memcpy(&a_tail, a.data() + a.size() - 8, 8);
    std::memcpy(&b_tail, b.data() + b.size() - 8, 8);
    return ((a_head ^ b_head) | (a_tail ^ b_tail)) == 0;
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
        const std::size_t h = hash(host);
        tag = static_cast<std::uint16_t>(h >> 32);
        for (at = h >> (64 - slot_bits); slots_[at].node_after != 0; at = (at + 1) & (slots - 1)) {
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

    // Well mixed in its high bits, which choose the slot and the tag. A text
    // of 8 to 16 bytes, as hosts usually are, takes one multiplication; a
    // longer or shorter one goes eight bytes at a time and is mixed further.
    static std::size_t hash(std::string_view bytes) {
        constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
        if (bytes.size() >= 8 && bytes.size() <= 16) {
            std::uint64_t head, tail;
            std::memcpy(&head, bytes.data(), 8);
            std::memcpy(&tail, bytes.data() + bytes.size() - 8, 8);
            return static_cast<std::size_t>((head + std::rotl(tail, 29) + bytes.size()) * k);
        }
        std::uint64_t h = bytes.size() * k;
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
        return static_cast<std::size_t>(h);
    }

    std::array<slot, slots> slots_{};
};

// The part of add_entry that changes the record, kept out of line so that an
// entry that changes nothing costs only its lookup.
[[gnu::noinline]] void store_entry(experiment& exp, host_index& index, std::string_view line,
                                   std::string_view host, int found, std::size_t at, std::uint16_t tag) {
    if (found >= 0) {
        exp_node& node = exp.nodes[found];
        if (node.config_line_count < MAX_CONFIG_LINES) {
            node.config_lines[node.config_line_count++] = line;
        } else if (!exp.overfull_host) {
            exp.overfull_host = std::string(host);
        }
        return;
    }
    if (exp.node_count == MAX_NODES) {
        exp.too_many_nodes = true;
        return;
    }
    index.insert(at, tag, exp.node_count);
    exp_node& node = exp.nodes[exp.node_count++];
    node.host = host;
    node.config_lines[0] = line;
    node.config_line_count = 1;
}

[[gnu::always_inline]] inline void add_entry(experiment& exp, host_index& index, std::string_view line,
                                             std::string_view host) {
    std::size_t at;
    std::uint16_t tag;
    const int found = index.find(exp, host, at, tag);
    if (found >= 0 && exp.nodes[found].config_line_count == MAX_CONFIG_LINES && exp.overfull_host) return;
    store_entry(exp, index, line, host, found, at, tag);
}

// The first byte from p on that is a or b, or end. Eight bytes at a time:
// a byte equal to a or b turns into a zero byte after the exclusive or.
const char* find_either(const char* p, const char* end, char a, char b) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        constexpr std::uint64_t highs = 0x8080808080808080ull;
        const std::uint64_t all_a = ones * static_cast<unsigned char>(a);
        const std::uint64_t all_b = ones * static_cast<unsigned char>(b);
        for (; end - p >= 8; p += 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            const std::uint64_t xa = word ^ all_a;
            const std::uint64_t xb = word ^ all_b;
            // The lowest flagged byte is always a true zero byte.
            const std::uint64_t zeros = (((xa - ones) & ~xa) | ((xb - ones) & ~xb)) & highs;
            if (zeros != 0) return p + std::countr_zero(zeros) / 8;
        }
    }
    while (p != end && *p != a && *p != b) ++p;
    return p;
}

#if defined(__SSE2__)
// The offsets of the '@' and ',' of a node list in order, then the offset of
// its end. SSE2, which every x86-64 has, finds them 64 bytes at a time; the
// walk through the entries then steps from one offset to the next, and the
// search for one separator no longer waits on the search before it.
class separator_index {
public:
    // Room for any line that line_splitter hands over.
    static constexpr std::size_t max_bytes = LINE_BUFFER_SIZE;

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

const char* skip_at_signs(const char* p, const char* end) {
    while (p != end && *p == '@') ++p;
    return p;
}

// The entries of a node list from p to end; find_separator(q) is the first
// '@' or ',' from q on, or end, for q that never go back. Each entry is a
// configuration line, '@' and a host, with at signs before the line and
// between the two skipped and anything after a second '@' ignored. Empty
// entries vanish, every entry after the first loses one leading blank, and
// entries without both parts are left out.
template <class FindSeparator>
void add_entries(experiment& exp, host_index& index, const char* p, const char* end,
                 FindSeparator&& find_separator) {
    bool first = true;
    while (p != end) {
        if (*p == ',') {
            ++p;
            continue;
        }
        if (!first && *p == ' ') ++p;
        first = false;
        const char* line_start = skip_at_signs(p, end);
        const char* line_end = find_separator(line_start);
        const char* host_start = line_end;
        const char* host_end = line_end;
        if (line_end != end && *line_end == '@') {
            host_start = skip_at_signs(line_end + 1, end);
            host_end = find_separator(host_start);
            if (host_end != host_start)
                add_entry(exp, index,
                          std::string_view(line_start, static_cast<std::size_t>(line_end - line_start)),
                          std::string_view(host_start, static_cast<std::size_t>(host_end - host_start)));
        }
        p = host_end;
        if (p != end && *p == '@') {
            const void* comma = std::memchr(p, ',', static_cast<std::size_t>(end - p));
            p = comma ? static_cast<const char*>(comma) : end;
        }
        if (p != end) ++p;
    }
}

// The value's first two bytes stand for the blank and the opening bracket;
// the list ends before the next ']' after the brackets that open it.
void process_node_list(experiment& exp, host_index& index, std::string_view value) {
    if (value.size() < 2) return;
    const char* p = value.data() + 2;
    const char* end = value.data() + value.size();
    while (p != end && *p == ']') ++p;
    if (p == end) return;
    if (const void* close = std::memchr(p, ']', static_cast<std::size_t>(end - p)))
        end = static_cast<const char*>(close);
#if defined(__SSE2__)
    if (static_cast<std::size_t>(end - p) <= separator_index::max_bytes) {
        separator_index separators(p, end);
        add_entries(exp, index, p, end, [&](const char* from) { return separators.next(from); });
        return;
    }
#endif
    add_entries(exp, index, p, end, [end](const char* from) { return find_either(from, end, '@', ','); });
}

std::optional<std::string> experiment::*text_field(std::string_view key) {
    if (key == "date") return &experiment::date;
    if (key == "name") return &experiment::name;
    if (key == "dir") return &experiment::dir;
    if (key == "arch") return &experiment::arch;
    if (key == "time") return &experiment::time;
    if (key == "file") return &experiment::file;
    return nullptr;
}

// The first byte of a value stands for the blank after the colon.
std::string_view without_first(std::string_view value) {
    return value.empty() ? value : value.substr(1);
}

// process_line for a reader that keeps the index of the record's hosts
// from one line to the next.
void apply_line(std::string_view line, experiment& exp, host_index& index) {
    const std::size_t key_start = line.find_first_not_of(':');
    if (key_start == std::string_view::npos) return;
    const std::size_t colon = line.find(':', key_start);
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(key_start, colon - key_start);
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);

    if (auto field = text_field(key)) {
        std::optional<std::string>& text = exp.*field;
        if (text) {
            text->assign(without_first(value));
        } else {
            text.emplace(without_first(value));
        }
    } else if (key == "exp_id") {
        exp.exp_id = parse_int32(without_first(value));
        exp.exp_id_out_of_range = !exp.exp_id;
    } else if (key == "nodes") {
        process_node_list(exp, index, value);
    }
}

}  // namespace

void process_line(std::string_view line, experiment& exp) {
    host_index index(exp);
    apply_line(line, exp, index);
}

namespace {

// A record filled from a description that arrives in pieces.
class description_reader {
public:
    void feed(std::string_view bytes) {
        lines_.feed(bytes, [this](std::string_view line) { apply_line(line, *exp_, index_); });
    }

    exp_ptr finish() {
        lines_.finish([this](std::string_view line) { apply_line(line, *exp_, index_); });
        return std::move(exp_);
    }

private:
    exp_ptr exp_ = new_exp();
    line_splitter lines_;
    host_index index_;
};

}  // namespace

exp_ptr read_description(std::string_view bytes) {
    description_reader reader;
    reader.feed(bytes);
    return reader.finish();
}

exp_ptr read_file(const std::string& path) {
    // Non-blocking, so that a FIFO put in place of a description cannot hold the scan.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        std::perror("Error while opening the file.\n");
        std::fprintf(stderr, "expdeployd: cannot open description %s: %s; skipped\n", path.c_str(),
                     std::strerror(error));
        return nullptr;
    }
    description_reader reader;
    char buffer[16384];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fd);
    return reader.finish();
}

}  // namespace expdeployd
