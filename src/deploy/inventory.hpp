// An experiment's inventory, replaced whole or not at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/owned_fd.hpp"

namespace expdeployd {

// The new text of an inventory, written and flushed under a temporary name in
// the inventory's folder, which must be one the daemon trusts (see
// open_own_folder). commit renames it over the inventory; a draft that is not
// committed removes its temporary file, so the old inventory stays.
class inventory_draft {
public:
    // Writes text to a new temporary file next to path. Answers an empty
    // optional, with error naming the problem, when it cannot be written whole.
    static std::optional<inventory_draft> write(const std::string& path, std::string_view text,
                                                std::string& error);

    // Puts the text in place of the inventory; false, with error set, when it cannot.
    bool commit(std::string& error);

    inventory_draft(inventory_draft&& other) noexcept;
    inventory_draft& operator=(inventory_draft&&) = delete;
    inventory_draft(const inventory_draft&) = delete;
    ~inventory_draft();

private:
    inventory_draft(owned_fd folder, std::string path, std::string name, std::string temporary);

    owned_fd folder_;
    std::string path_;
    std::string name_;       // the inventory's name in its folder
    std::string temporary_;  // the temporary file's; empty once committed or moved from
};

}  // namespace expdeployd
