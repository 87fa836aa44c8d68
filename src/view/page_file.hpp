// The status page put in place whole, so that a web server serving it never
// sends half a page.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace expdeployd {

// Replaces the file name in the folder open as folder_fd with text, mode
// 0644: written and flushed under a new temporary name beside it (never
// through a symbolic link), renamed over it, the folder flushed. False, with
// error naming shown_path and the cause, when it cannot; the old file then
// stays as it was and no temporary file is left.
bool replace_file_at(int folder_fd, const std::string& name, std::string_view text, const std::string& shown_path,
                     std::string& error);

// The same for the file at path, its folder opened as it is (a daemon that
// must trust the folder opens it with open_own_folder and calls replace_file_at).
bool write_page(const std::string& path, std::string_view html, std::string& error);

}  // namespace expdeployd
