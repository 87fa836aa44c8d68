#include "deploy/commands.hpp"

#include "base/quote.hpp"
#include "runs/keeper_protocol.hpp"

namespace expdeployd {

namespace {

// A command line for the deploy account's login shell, run through runuser.
std::vector<std::string> as_deploy_user(const deploy_settings& settings, std::string command_line) {
    return {"runuser", "-l", settings.deploy_user, "-c", std::move(command_line)};
}

}  // namespace

std::string group_name(const deployable& exp) { return "exp_" + std::to_string(exp.exp_id()); }

std::string inventory_path(const deploy_settings& settings, std::int32_t exp_id) {
    std::string path = settings.inventory_path_format;
    // The last one: the id belongs to the file name, whatever the folder is called.
    const std::size_t at = path.rfind("%d");
    if (at != std::string::npos) path.replace(at, 2, std::to_string(exp_id));
    return path;
}

std::string config_text(const exp_node& node) {
    std::string text;
    for (int i = 0; i < node.config_line_count; ++i) {
        if (i > 0) text += '\n';
        text += node.config_lines[i];
    }
    return text;
}

std::string inventory_text(const deployable& exp, const deploy_settings& settings) {
    std::string text = "[";
    text += group_name(exp);
    text += "]\n";
    for (const exp_node& node : exp.nodes()) {
        text += node.host;
        text += " ansible_user=";
        text += settings.node_user;
        text += '\n';
    }
    return text;
}

std::string extra_vars(const deployable& exp) {
    return "{\"servernames\": " + yaml_quote(group_name(exp)) + ", \"exp_duration\": " +
           yaml_quote(std::to_string(exp.duration())) +
           ", \"binary_dir\": !unsafe " + yaml_quote(exp.dir()) + "}";
}

std::string container_name(std::int32_t exp_id, std::string_view unique) {
    return "expdeployd-exp" + std::to_string(exp_id) + "-" + std::string(unique);
}

command compile_command(const deployable& exp, const deploy_settings& settings, const std::string& container) {
    // Named, so that the engine can end the container itself: ending the
    // client leaves it running. Its init passes a stop on to the build.
    command compile{{"docker", "run", "--rm", "--name", container, "--init", "-v", settings.files_root + ":/exp",
                     "-e", "SRC_NAME=" + exp.file(), "-e", "SRC_DIR=" + exp.dir(), "arm_compiler"},
                    std::nullopt,
                    describe_exp(exp) + ": compile"};
    compile.end_first = {"docker", "stop", "--time", std::to_string(KILL_AFTER_STOP.count()), container};
    // A container that the engine had created but not yet started when its
    // client was stopped would stay behind.
    compile.clean_after = {"docker", "rm", "--force", container};
    return compile;
}

std::string remote_push_command(std::int32_t exp_id) {
    const std::string dir = "exp_" + std::to_string(exp_id);
    const std::string part = "." + dir + ".part.";
    const std::string mark(PUSH_END_MARK);
    // A partial directory is named after the shell that builds it; one whose
    // shell is gone is what a cut-short push left behind, and goes.
    return "d=" + dir + "; t=" + part + "$$; " +
           "for o in " + part + "*; do [ -d \"$o\" ] && ! kill -0 \"${o##*.}\" 2>/dev/null && "
           "rm -rf \"$o\"; done; "
           "if [ -e \"$d\" ] || [ -L \"$d\" ]; then echo \"$d exists, kept as it is\" >&2; exit 1; fi; "
           "rm -rf \"$t\" && mkdir \"$t\" && cat > \"$t/in\" && "
           "[ \"$(tail -n 1 \"$t/in\")\" = '" + mark + "' ] && "
           "sed '$d' \"$t/in\" > \"$t/config_experimentation.txt\" && rm \"$t/in\" && mv \"$t\" \"$d\"; "
           "s=$?; if [ $s -ne 0 ]; then rm -rf \"$t\"; echo \"$d: text incomplete, nothing written\" >&2; fi; "
           "exit $s";
}

command push_command(const deployable& exp, const exp_node& node, const deploy_settings& settings) {
    // The node's shell sees nothing from the description but the id; the
    // configuration travels on standard input.
    std::string destination = settings.node_user;
    destination += '@';
    destination += node.host;
    std::string input = config_text(node);
    input += '\n';
    input += PUSH_END_MARK;
    input += '\n';
    return {as_deploy_user(settings, "ssh -o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=15 -o ServerAliveCountMax=3 " + sh_quote(destination) +
                           " " + sh_quote(remote_push_command(exp.exp_id()))),
            std::move(input),
            describe_exp(exp) + ": push to " + node.host,
            nullptr,
            "[" + node.host + "] "};
}

std::string host_report_settings(const deploy_settings& settings) {
    if (settings.callback_plugins_dir.empty()) return "";
    // Set on the command line, after the login shell's profile: they win over
    // ansible.cfg, and keep what the deploy account's environment lists.
    return "ANSIBLE_CALLBACK_PLUGINS=" + sh_quote(settings.callback_plugins_dir) +
           "\"${ANSIBLE_CALLBACK_PLUGINS:+:$ANSIBLE_CALLBACK_PLUGINS}\" ANSIBLE_CALLBACKS_ENABLED=" +
           std::string(HOST_REPORT_CALLBACK) + "\"${ANSIBLE_CALLBACKS_ENABLED:+,$ANSIBLE_CALLBACKS_ENABLED}\" " +
           std::string(HOST_REPORT_FD_VARIABLE) + "=" + std::to_string(HOST_REPORT_FD) + " ";
}

command playbook_command(const deployable& exp, const deploy_settings& settings) {
    command playbook{as_deploy_user(settings, host_report_settings(settings) + "ansible-playbook " +
                                                  sh_quote(settings.playbook_path) + " -i " +
                                                  sh_quote(inventory_path(settings, exp.exp_id())) + " -e " +
                                                  sh_quote(extra_vars(exp))),
                     std::nullopt,
                     describe_exp(exp) + ": playbook"};
    playbook.host_report = !settings.callback_plugins_dir.empty();
    return playbook;
}

command stop_playbook_command(std::int32_t exp_id, const std::string& description, std::string_view reason,
                              const deploy_settings& settings) {
    const std::string vars = "{\"servernames\": " + yaml_quote("exp_" + std::to_string(exp_id)) +
                             ", \"exp_reason\": " + yaml_quote(reason) + "}";
    return {as_deploy_user(settings, "ansible-playbook " + sh_quote(settings.stop_playbook_path) + " -i " +
                                         sh_quote(inventory_path(settings, exp_id)) + " -e " + sh_quote(vars)),
            std::nullopt,
            description + ": stop playbook"};
}

}  // namespace expdeployd
