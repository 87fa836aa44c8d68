// expcheck FILE...: says what expdeployd will make of each description.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "expcheck/check.hpp"

namespace {

constexpr int status_ok = 0;
constexpr int status_errors = 1;
constexpr int status_trouble = 2;

void write_out(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

bool read_whole(const std::string& path, std::string& bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[16384];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            const int error = errno;
            close(fd);
            errno = error;
            return got == 0;
        }
    }
}

std::string entry_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int usage_error(const std::string& message) {
    write_out(stderr, "expcheck: " + message + "\nusage: expcheck [-q] FILE...  (expcheck --help tells more)\n");
    return status_trouble;
}

}  // namespace

int main(int argc, char** argv) {
    bool quiet = false;
    std::vector<std::string> files;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && (arg == "-h" || arg == "--help")) {
            write_out(stdout, expcheck::help_text());
            return status_ok;
        } else if (!options_done && (arg == "-V" || arg == "--version")) {
            write_out(stdout, "expcheck " EXPDEPLOYD_VERSION "\n");
            return status_ok;
        } else if (!options_done && (arg == "-q" || arg == "--quiet")) {
            quiet = true;
        } else if (!options_done && arg.size() > 1 && arg.front() == '-') {
            return usage_error("unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) return usage_error("no description given");

    int status = status_ok;
    const std::time_t now = std::time(nullptr);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i];
        std::string bytes;
        if (!read_whole(path, bytes)) {
            std::fflush(stdout);
            write_out(stderr, "expcheck: " + path + ": cannot read: " + std::strerror(errno) + "\n");
            status = status_trouble;
            continue;
        }
        const expcheck::check_result result = expcheck::check_description(entry_name(path), bytes);
        std::fflush(stdout);
        for (const expcheck::diagnostic& diag : result.diagnostics)
            write_out(stderr, expcheck::format_diagnostic(path, diag) + "\n");
        if (result.refused && status == status_ok) status = status_errors;
        if (!quiet) {
            if (i > 0) write_out(stdout, "\n");
            write_out(stdout, expcheck::format_report(path, result, now));
        }
    }
    return status;
}
