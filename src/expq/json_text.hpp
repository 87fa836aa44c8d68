// JSON as expq writes it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace expdeployd {

// The value as JSON text, indented by two. Every string expq puts in a
// value is escaped first (escape_unprintable), so it is UTF-8; should one
// not be, its bad bytes become U+FFFD instead of the writer throwing, which
// would end expq with a listing half written.
inline std::string json_text(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace expdeployd
