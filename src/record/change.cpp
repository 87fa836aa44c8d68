/*
 * Runs a recorded change against the database and converts pending changes to and from bytes. Each
 * encoded entry is a body behind its length and checksum, so entries can simply be appended one
 * after another. decode_pending walks them from the front, has decode_body unpack each one through
 * a cursor, and stops at the first that is not whole. encode_pending and decode_body must keep the
 * same order and widths of fields.
 */
#include "record/change.hpp"

#include <optional>

namespace expdeployd {

namespace {

// Text and bytes both keep their content in value.bytes; the type alone decides how it is bound.
void bind_value(sqlite::statement& statement, int index, const sql_value& value) {
    switch (value.type) {
        case sql_value::kind::null:
            statement.bind_null(index);
            break;
        case sql_value::kind::integer:
            statement.bind(index, value.integer);
            break;
        case sql_value::kind::bytes:
            statement.bind_bytes(index, value.bytes);
            break;
        case sql_value::kind::text:
            statement.bind_text(index, value.bytes);
            break;
    }
}

// Little-endian, whatever the machine, so that a pending file outlives a move.
void put_number(std::string& out, std::uint64_t value, int bytes) {
    // Lowest byte first: 258 in 4 bytes becomes 02 01 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_bytes(std::string& out, std::string_view bytes) {
    put_number(out, bytes.size(), 4);
    out.append(bytes);
}

// 32-bit FNV-1a, wrapping on overflow. The cast to unsigned char gives the same sum whether char
// is signed or not; any change here makes entries already written fail their check.
std::uint32_t checksum_of(std::string_view bytes) {
    std::uint32_t hash = 2166136261u;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

// Reads from the front of a view and shortens it as it goes. The bytes it hands out point into the
// input, which has to outlive them.
class cursor {
public:
    explicit cursor(std::string_view bytes) : rest_(bytes) {}

    std::optional<std::uint64_t> number(int bytes) {
        // Too few bytes left gives nothing and consumes nothing.
        if (rest_.size() < static_cast<std::size_t>(bytes)) return std::nullopt;
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(rest_[static_cast<std::size_t>(i)])) << (8 * i);
        rest_.remove_prefix(static_cast<std::size_t>(bytes));
        return value;
    }

    std::optional<std::string_view> bytes() {
        const std::optional<std::uint64_t> size = number(4);
        // The length is already consumed when the content turns out short, so a caller has to give
        // up rather than read on.
        if (!size || rest_.size() < *size) return std::nullopt;
        const std::string_view taken = rest_.substr(0, *size);
        rest_.remove_prefix(*size);
        return taken;
    }

    bool empty() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

std::optional<pending_change> decode_body(std::string_view body) {
    cursor in(body);
    pending_change pending;
    const auto sequence = in.number(8);
    const auto steps = in.number(4);
    if (!sequence || !steps) return std::nullopt;
    pending.sequence = *sequence;
    for (std::uint64_t s = 0; s < *steps; ++s) {
        sql_step step;
        const auto sql = in.bytes();
        const auto values = in.number(4);
        if (!sql || !values) return std::nullopt;
        step.sql = *sql;
        for (std::uint64_t v = 0; v < *values; ++v) {
            const auto type = in.number(1);
            // Types above text are refused before the cast, so a kind added after text needs this
            // limit raised.
            if (!type || *type > static_cast<std::uint64_t>(sql_value::kind::text)) return std::nullopt;
            sql_value value;
            value.type = static_cast<sql_value::kind>(*type);
            if (value.type == sql_value::kind::integer) {
                const auto integer = in.number(8);
                if (!integer) return std::nullopt;
                value.integer = static_cast<std::int64_t>(*integer);
            } else if (value.type != sql_value::kind::null) {
                const auto bytes = in.bytes();
                if (!bytes) return std::nullopt;
                value.bytes = *bytes;
            }
            step.values.push_back(std::move(value));
        }
        pending.change.steps.push_back(std::move(step));
    }
    // Left-over bytes mean that the counts and the body disagree, so the whole body is rejected.
    if (!in.empty()) return std::nullopt;
    return pending;
}

}  // namespace

void apply_change(sqlite::connection& db, const record_change& change) {
    for (const sql_step& step : change.steps) {
        // Prepared only when its turn comes, so a step can use a table that an earlier step
        // created.
        sqlite::statement statement = db.prepare(step.sql);
        // SQLite numbers its parameters from 1, hence i + 1.
        for (std::size_t i = 0; i < step.values.size(); ++i) bind_value(statement, static_cast<int>(i + 1), step.values[i]);
        statement.run();
    }
}

std::string encode_pending(const pending_change& pending) {
    // The body is built first because the header needs its size and checksum. A change without
    // steps has a body of 8 + 4 = 12 bytes and an entry of 20.
    std::string body;
    put_number(body, pending.sequence, 8);
    put_number(body, pending.change.steps.size(), 4);
    for (const sql_step& step : pending.change.steps) {
        put_bytes(body, step.sql);
        put_number(body, step.values.size(), 4);
        for (const sql_value& value : step.values) {
            put_number(body, static_cast<std::uint64_t>(value.type), 1);
            if (value.type == sql_value::kind::integer) {
                // A negative integer goes out as its two's complement bits, and decode_body casts
                // it back: -1 is eight bytes of ff.
                put_number(body, static_cast<std::uint64_t>(value.integer), 8);
            } else if (value.type != sql_value::kind::null) {
                put_bytes(body, value.bytes);
            }
        }
    }
    std::string entry;
    put_number(entry, body.size(), 4);
    put_number(entry, checksum_of(body), 4);
    entry += body;
    return entry;
}

pending_file_contents decode_pending(std::string_view bytes) {
    pending_file_contents contents;
    cursor in(bytes);
    // Where the last good entry ends. With a 20-byte entry followed by 5 stray bytes it stays at
    // 20, as the second header cannot be read, and torn_bytes becomes 5.
    std::size_t whole = 0;
    for (;;) {
        const auto size = in.number(4);
        const auto checksum = in.number(4);
        if (!size || !checksum) break;
        const std::size_t start = whole + 8;
        // Both header numbers were read, so start is at most bytes.size() and the subtraction
        // cannot wrap.
        if (bytes.size() - start < *size) break;
        const std::string_view body = bytes.substr(start, *size);
        // Checked before decoding, so that a damaged body is not taken apart.
        if (checksum_of(body) != *checksum) break;
        std::optional<pending_change> pending = decode_body(body);
        if (!pending) break;
        contents.changes.push_back(std::move(*pending));
        whole = start + *size;
        in = cursor(bytes.substr(whole));
    }
    // Everything after the first bad entry counts as torn, even if whole entries follow it. Empty
    // input gives no changes and 0.
    contents.torn_bytes = bytes.size() - whole;
    return contents;
}

}  // namespace expdeployd
