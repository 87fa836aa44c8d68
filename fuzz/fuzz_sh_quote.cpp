// sh_quote: for any bytes without a zero byte, the quoted text is one shell
// word that reads back as exactly those bytes. The tests run real shells on a
// sample of this target's corpus.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/quote.hpp"
#include "shell_word.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    if (value.find('\0') != std::string_view::npos) return 0;
    const std::string quoted = expdeployd::sh_quote(value);
    const auto read_back = expdeployd_checks::read_quoted_word(quoted);
    if (!read_back) {
        std::fprintf(stderr, "fuzz_sh_quote: quoted text is not a plain quoted word\n");
        std::abort();
    }
    if (*read_back != value) {
        std::fprintf(stderr, "fuzz_sh_quote: quoted text reads back differently\n");
        std::abort();
    }
    return 0;
}
