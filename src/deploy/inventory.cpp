#include "deploy/inventory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "deploy/exec.hpp"

namespace expdeployd {

namespace {

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string failure(const std::string& path, int error) {
    return "cannot write inventory " + path + ": " + std::strerror(error);
}

}  // namespace

inventory_draft::inventory_draft(std::string path, std::string temporary)
    : path_(std::move(path)), temporary_(std::move(temporary)) {}

inventory_draft::inventory_draft(inventory_draft&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::move(other.temporary_)) {
    other.temporary_.clear();
}

inventory_draft::~inventory_draft() {
    if (!temporary_.empty()) unlink(temporary_.c_str());
}

std::optional<inventory_draft> inventory_draft::write(const std::string& path, std::string_view text,
                                                      std::string& error) {
    // A dot name beside the inventory, so that a glob over the folder's
    // inventories never takes it.
    const std::size_t slash = path.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string temporary = path.substr(0, base) + "." + path.substr(base) + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = failure(path, errno);
        return std::nullopt;
    }
    inventory_draft draft(path, temporary);
    // The playbook reads the inventory as the deploy account.
    bool whole = fchmod(fd, 0644) == 0 && write_all(fd, text) && fsync(fd) == 0;
    int cause = errno;
    if (close(fd) != 0 && whole) {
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
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        error = failure(path_, errno);
        return false;
    }
    temporary_.clear();
    // The rename itself outlives a crash only once the folder is flushed.
    const int folder = open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

}  // namespace expdeployd
