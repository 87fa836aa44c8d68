#include "deploy/inventory.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd_io.hpp"
#include "base/folder.hpp"

namespace expdeployd {

namespace {

std::string failure(const std::string& path, int error) {
    return "cannot write inventory " + path + ": " + std::strerror(error);
}

// A name part no other draft is likely to take; O_EXCL settles a clash.
std::string random_part() {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static unsigned counter = 0;
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) bytes[0] = static_cast<unsigned char>(++counter);
    std::string part;
    for (unsigned char b : bytes) part += letters[b % (sizeof letters - 1)];
    return part;
}

}  // namespace

inventory_draft::inventory_draft(owned_fd folder, std::string path, std::string name, std::string temporary)
    : folder_(std::move(folder)), path_(std::move(path)), name_(std::move(name)), temporary_(std::move(temporary)) {}

inventory_draft::inventory_draft(inventory_draft&& other) noexcept
    : folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)) {
    other.temporary_.clear();
}

inventory_draft::~inventory_draft() {
    if (!temporary_.empty()) unlinkat(folder_.get(), temporary_.c_str(), 0);
}

std::optional<inventory_draft> inventory_draft::write(const std::string& path, std::string_view text,
                                                      std::string& error) {
    const std::size_t slash = path.rfind('/');
    const std::string folder_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string folder_error;
    owned_fd folder = open_own_folder(folder_path, std::nullopt, folder_error);
    if (!folder.valid()) {
        error = errno != 0 ? failure(path, errno) : "cannot write inventory " + path + ": the folder " + folder_error;
        return std::nullopt;
    }
    // A dot name beside the inventory, so that a glob over the folder's
    // inventories never takes it.
    owned_fd fd;
    std::string temporary;
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        temporary = "." + name + "." + random_part();
        fd.reset(openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid() && errno != EEXIST) break;
    }
    if (!fd.valid()) {
        error = failure(path, errno);
        return std::nullopt;
    }
    inventory_draft draft(std::move(folder), path, name, temporary);
    // The playbook reads the inventory as the deploy account.
    bool whole = fchmod(fd.get(), 0644) == 0 && write_all(fd.get(), text) && fsync(fd.get()) == 0;
    int cause = errno;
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
    temporary_.clear();
    // The rename itself outlives a crash only once the folder is flushed.
    fsync(folder_.get());
    return true;
}

}  // namespace expdeployd
