// One thing expcheck has to say about a description.
#pragma once

#include <string>

namespace expcheck {

enum class severity { error, warning, note };

// line 0 stands for the whole file (its name, its encoding, a key that is
// missing). text shows every byte from the file escaped.
struct diagnostic {
    int line;
    severity level;
    std::string text;
};

}  // namespace expcheck
