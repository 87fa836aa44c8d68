#include "base/process_tree.hpp"

#include <dirent.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/proc_stat.hpp"

namespace expdeployd {

std::vector<pid_t> descendants_of(pid_t root, const std::vector<process_parent>& processes) {
    std::unordered_multimap<pid_t, pid_t> children;
    for (const auto& [pid, parent] : processes) children.emplace(parent, pid);
    std::vector<pid_t> found;
    // A listing taken while pids are reused can hold a cycle; each pid is taken once.
    std::unordered_set<pid_t> seen{root};
    std::vector<pid_t> next{root};
    while (!next.empty()) {
        const pid_t parent = next.back();
        next.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (!seen.insert(it->second).second) continue;
            found.push_back(it->second);
            next.push_back(it->second);
        }
    }
    return found;
}

std::vector<process_parent> list_processes() {
    std::vector<process_parent> processes;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return processes;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        if (const std::optional<proc_stat> stat = read_proc_stat(static_cast<pid_t>(pid)))
            processes.emplace_back(static_cast<pid_t>(pid), stat->parent);
    }
    closedir(proc);
    return processes;
}

}  // namespace expdeployd
