/*
 * Joins text and line break in one buffer so that one fwrite carries both.
 */
#include "report.hpp"

#include <cstdio>
#include <string>

namespace expdeployd {

void report(severity, std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace expdeployd
