// Names for the cases of a parameterised test, so that a test's name tells
// which case it runs instead of showing the bytes of its parameter.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

// A name generator for INSTANTIATE_TEST_SUITE_P that gives the Nth case the
// Nth name of TABLE (written in the order of the cases), and a case beyond
// the table the name "case_N", so that a case added without a name still runs.
template <std::size_t N>
auto case_names(const char* const (&table)[N]) {
    return [&table](const auto& info) -> std::string {
        return info.index < N ? table[info.index] : "case_" + std::to_string(info.index);
    };
}

}  // namespace testing_support
