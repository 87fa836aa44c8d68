// A change to the record as data: the statements of one transaction with
// their values. A change the database cannot take now is kept in this form,
// in memory and in the pending file of the state folder, until it can.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "record/sqlite.hpp"

namespace expdeployd {

struct sql_value {
    enum class kind : std::uint8_t { null = 0, integer = 1, bytes = 2, text = 3 };
    kind type = kind::null;
    std::int64_t integer = 0;
    std::string bytes;  // for bytes and text

    static sql_value of(std::int64_t value) { return {kind::integer, value, {}}; }
    static sql_value of_bytes(std::string_view value) { return {kind::bytes, 0, std::string(value)}; }
    static sql_value of_text(std::string_view value) { return {kind::text, 0, std::string(value)}; }
    static sql_value none() { return {}; }
    bool operator==(const sql_value&) const = default;
};

// One statement; its values bind parameters ?1, ?2, ... in order.
struct sql_step {
    std::string sql;
    std::vector<sql_value> values;
    bool operator==(const sql_step&) const = default;
};

struct record_change {
    std::vector<sql_step> steps;
    bool operator==(const record_change&) const = default;
};

// Runs every statement of change on db, in the transaction the caller holds.
void apply_change(sqlite::connection& db, const record_change& change);

// A change kept in the pending file, with its place in the daemon's order.
struct pending_change {
    std::uint64_t sequence = 0;
    record_change change;
    bool operator==(const pending_change&) const = default;
};

// The bytes that the pending file holds for one change: a length and a
// checksum first, so that a change cut short by a crash is known as such.
std::string encode_pending(const pending_change& pending);

struct pending_file_contents {
    std::vector<pending_change> changes;  // in the order they were appended
    // Bytes after the last whole change: a change whose append never ended,
    // which the daemon never counted as done.
    std::size_t torn_bytes = 0;
};

// Every whole change in the bytes of a pending file, in order.
pending_file_contents decode_pending(std::string_view bytes);

}  // namespace expdeployd
