// The keys of the description format and the record fields they fill: the
// one list that the reader, the record's clearing, the refusal rules, expcheck
// and the fuzz targets go by.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "experiment/experiment.hpp"

namespace expdeployd {

enum class key_kind {
    exp_id,  // a decimal number into exp_id
    text,    // the value, its first byte dropped, into a text field
    nodes,   // a node list added to the record's nodes
};

struct description_key {
    std::string_view name;
    key_kind kind;
    std::optional<std::string> experiment::*text;  // the field of a text key, else null
};

inline constexpr std::array<description_key, 8> description_keys{{
    {"exp_id", key_kind::exp_id, nullptr},
    {"date", key_kind::text, &experiment::date},
    {"name", key_kind::text, &experiment::name},
    {"dir", key_kind::text, &experiment::dir},
    {"arch", key_kind::text, &experiment::arch},
    {"time", key_kind::text, &experiment::time},
    {"file", key_kind::text, &experiment::file},
    {"nodes", key_kind::nodes, nullptr},
}};

// The key that name spells byte for byte, or null when it is no key.
constexpr const description_key* find_key(std::string_view name) {
    for (const description_key& key : description_keys)
        if (key.name == name) return &key;
    return nullptr;
}

// Calls visit(key, field) for each text key and the record's field for it.
template <class Record, class Visit>
void for_each_text_field(Record& exp, Visit&& visit) {
    for (const description_key& key : description_keys)
        if (key.text != nullptr) visit(key, exp.*key.text);
}

}  // namespace expdeployd
