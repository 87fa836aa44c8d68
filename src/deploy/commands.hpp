// The outside commands of a deployment, built as data so that they can be
// compared exactly; only the run set starts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.hpp"
#include "experiment/deployable.hpp"
#include "runs/command.hpp"

namespace expdeployd {

// "exp_" and the id: the node directory and the inventory group.
std::string group_name(const deployable& exp);

std::string inventory_path(const deploy_settings& settings, std::int32_t exp_id);

// The node's configuration lines, one line break between each two.
std::string config_text(const exp_node& node);

// "[exp_<id>]" and one line per host.
std::string inventory_text(const deployable& exp, const deploy_settings& settings);

// The extra variables for the playbook, as a YAML flow mapping; the directory
// is tagged so that the playbook never evaluates templates in it.
std::string extra_vars(const deployable& exp);

// The command a node's shell runs for a push, in the node account's home: it
// builds exp_<id>/config_experimentation.txt under a temporary name and puts
// the directory in place only when the whole text, ended by PUSH_END_MARK, has
// arrived. An existing exp_<id> is kept as it is (status 1).
std::string remote_push_command(std::int32_t exp_id);

// The last line of every push's input; no configuration line holds an '@'.
inline constexpr std::string_view PUSH_END_MARK = "@end";

// The name of a compile's container: the experiment and a part no other compile shares.
std::string container_name(std::int32_t exp_id, std::string_view unique);

// The compile in a container named container, with the commands that end
// that container through the engine when the compile must be stopped.
command compile_command(const deployable& exp, const deploy_settings& settings, const std::string& container);
command push_command(const deployable& exp, const exp_node& node, const deploy_settings& settings);
// The callback plugin's name, as the runner enables it.
inline constexpr std::string_view HOST_REPORT_CALLBACK = "expdeployd_hosts";

// The variables, as a shell command line's leading assignments, that make
// the playbook load the callback plugin that reports each host on
// HOST_REPORT_FD; empty when the site runs it without.
std::string host_report_settings(const deploy_settings& settings);

// The experiment's playbook, as the deploy account, reporting its hosts
// when the site has the plugin.
command playbook_command(const deployable& exp, const deploy_settings& settings);

// The site's stop playbook for an experiment whose run was ended early, with
// its inventory and the extra variables servernames and exp_reason
// ("ended" at its booked end, "cancelled" by its owner).
command stop_playbook_command(std::int32_t exp_id, const std::string& description, std::string_view reason,
                              const deploy_settings& settings);

}  // namespace expdeployd
