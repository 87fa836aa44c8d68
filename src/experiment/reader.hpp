// The description reader: fills an experiment record from a description file.
#pragma once

#include <sys/types.h>

#include <cstring>
#include <string>
#include <string_view>

#include "config/constants.hpp"
#include "experiment/experiment.hpp"

namespace expdeployd {

// Cuts a byte stream into the reader's lines. A line ends after its line break
// or after LINE_BUFFER_SIZE - 1 bytes, whichever comes first, so a longer line
// is handled as several. Lines reach on_line as views valid during the call.
class line_splitter {
public:
    static constexpr std::size_t max_line = LINE_BUFFER_SIZE - 1;

    template <class OnLine>
    void feed(std::string_view bytes, OnLine&& on_line) {
        while (!bytes.empty()) {
            const std::size_t room = max_line - pending_.size();
            const std::size_t span = room < bytes.size() ? room : bytes.size();
            const void* line_break = std::memchr(bytes.data(), '\n', span);
            const std::size_t take =
                line_break ? static_cast<const char*>(line_break) - bytes.data() + 1 : span;
            if (line_break || take == room) {
                if (pending_.empty()) {
                    on_line(bytes.substr(0, take));
                } else {
                    pending_.append(bytes.data(), take);
                    on_line(std::string_view(pending_));
                    pending_.clear();
                }
            } else {
                pending_.append(bytes.data(), take);
            }
            bytes.remove_prefix(take);
        }
    }

    // Hands over a last line that has no line break.
    template <class OnLine>
    void finish(OnLine&& on_line) {
        if (pending_.empty()) return;
        on_line(std::string_view(pending_));
        pending_.clear();
    }

private:
    std::string pending_;
};

// Applies one line of a description to the record; lines that fit no rule
// change nothing.
void process_line(std::string_view line, experiment& exp);

// Reads a whole description held in memory into a new record.
exp_ptr read_description(std::string_view bytes);

// The file a description was read from, told apart from whatever takes its
// name later.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const file_identity&) const = default;
};

// Reads the description file at path into a new record. When the file cannot
// be opened, reports it on standard error and answers an empty pointer; a read
// error later ends the reading as the end of the file does. When read_from is
// given, it receives the identity of the file that was opened.
exp_ptr read_file(const std::string& path, file_identity* read_from = nullptr);

}  // namespace expdeployd
