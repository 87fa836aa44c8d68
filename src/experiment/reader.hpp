// The description reader: fills an experiment record from a description file.
#pragma once

#include <sys/types.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/constants.hpp"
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

// A line's key and value. The key runs from the first byte that is not a
// colon to the next colon; the value is the rest, without its line break.
struct key_value {
    std::string_view key;
    std::string_view value;
};

// The key and value of one line, or nothing when the line has no colon after
// its leading colons.
std::optional<key_value> split_line(std::string_view line);

// What a nodes value holds between its brackets: its first two bytes (the
// blank and the opening bracket) dropped, then any ']' at the start skipped,
// and the rest up to the next ']'. after is what follows that ']', if any.
struct node_list {
    std::string_view entries;
    std::optional<std::string_view> after;
};

node_list cut_node_list(std::string_view value);

// One non-empty entry of a node list as the reader cuts it. An entry that is
// not taken, as it lacks a configuration line, an '@' or a host, has an empty
// config_line and host.
struct node_entry {
    std::string_view text;         // as written, without the blank after its comma
    std::string_view config_line;  // up to the first '@' after the leading at signs
    std::string_view host;         // up to the next '@' or the end of the entry
};

// Calls on_entry for each entry of a nodes value, in order, as the reader
// walks them when it applies the value.
void walk_node_entries(std::string_view value, const std::function<void(const node_entry&)>& on_entry);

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

// Opens the entry name of the folder open as folder (AT_FDCWD for a path)
// for reading as a description: never through a symbolic link, and without
// blocking on a FIFO. Answers the descriptor, or -1 with errno set.
int open_description(int folder, const char* name);

// Reports on standard error that the description at path could not be
// opened, error being the errno of the attempt.
void report_unopened(const std::string& path, int error);

// Reads the description open as fd from where it stands into a new record,
// leaving fd open; a read error, or a read that gives fewer bytes than asked
// for, ends the reading as the end of the file does.
// A file of more than MAX_DESCRIPTION_BYTES gives a record marked too_large.
// Throws std::bad_alloc when memory runs out, holding nothing.
exp_ptr read_open_description(int fd);

// Reads the description file at path into a new record, as
// read_open_description does. When the file cannot be opened, reports it and
// answers an empty pointer.
exp_ptr read_file(const std::string& path);

}  // namespace expdeployd
