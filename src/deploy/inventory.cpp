/*
 * Replaces an inventory through a temporary file in the same folder: write fills and flushes it,
 * commit renames it over the old inventory, and the destructor removes it when no commit
 * succeeded. A non-empty temporary_ means that this object still has a file to remove. The file is
 * created, renamed and removed through the one open folder descriptor.
 */
#include "deploy/inventory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd_io.hpp"
#include "base/folder.hpp"
#include "base/whole_file.hpp"

namespace expdeployd {

namespace {

std::string failure(const std::string& path, int error) {
    return "cannot write inventory " + path + ": " + std::strerror(error);
}

}  // namespace

inventory_draft::inventory_draft(owned_fd folder, std::string path, std::string name, std::string temporary)
    : folder_(std::move(folder)), path_(std::move(path)), name_(std::move(name)), temporary_(std::move(temporary)) {}

inventory_draft::inventory_draft(inventory_draft&& other) noexcept
    : folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)) {
    // A moved-from string may keep its text, and then the source's destructor would try to remove
    // the file as well.
    other.temporary_.clear();
}

inventory_draft::~inventory_draft() {
    if (!temporary_.empty()) unlinkat(folder_.get(), temporary_.c_str(), 0);
}

std::optional<inventory_draft> inventory_draft::write(const std::string& path, std::string_view text,
                                                      std::string& error) {
    const auto [folder_path, name] = split_path(path);
    std::string folder_error;
    owned_fd folder = open_own_folder(folder_path, std::nullopt, folder_error);
    if (!folder.valid()) {
        // An errno of 0 is taken to mean that the folder was refused for a reason only
        // folder_error tells.
        error = errno != 0 ? failure(path, errno) : "cannot write inventory " + path + ": the folder " + folder_error;
        return std::nullopt;
    }
    // A dot name beside the inventory, so that a glob over the folder's
    // inventories never takes it.
    std::string temporary;
    owned_fd fd = create_temporary(folder.get(), name, temporary);
    if (!fd.valid()) {
        error = failure(path, errno);
        return std::nullopt;
    }
    // Made before anything is written, so that each failing return below removes the temporary
    // file through the destructor.
    inventory_draft draft(std::move(folder), path, name, temporary);
    // The playbook reads the inventory as the deploy account.
    bool whole = fchmod(fd.get(), 0644) == 0 && write_all(fd.get(), text) && fsync(fd.get()) == 0;
    // Saved at once, because close may overwrite errno.
    int cause = errno;
    // release keeps owned_fd from closing the descriptor a second time. A failed close counts as a
    // failed write, but an earlier error stays the one reported.
    if (close(fd.release()) != 0 && whole) {
        whole = false;
        cause = errno;
    }
    if (!whole) {
        error = failure(path, cause);
        return std::nullopt;
    }
    return draft;
}

bool inventory_draft::commit(std::string& error) {
    if (renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) != 0) {
        error = failure(path_, errno);
        return false;
    }
    // Cleared only after the rename: the temporary name is gone now, while after a failed rename
    // the destructor still has to remove it.
    temporary_.clear();
    // The rename itself outlives a crash only once the folder is flushed.
    fsync(folder_.get());
    return true;
}

}  // namespace expdeployd
