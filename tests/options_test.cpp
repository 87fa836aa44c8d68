/*
 * Checks how the daemon's command line becomes settings, one-line errors, the help text and the
 * start line. The option tests go through one helper that builds an argument vector and calls
 * parse_options; most are tables of argument words paired with the expected outcome. The start
 * line test chains three calls, and their order matters: parsing, then complete_settings, which
 * changes the settings in place, then start_line. The last test fills the settings by hand and
 * checks the completing step alone, with a lambda that answers whether an account exists.
 */
#include "daemon/options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using expdeployd::deploy_settings;
using expdeployd::options_result;
using expdeployd::parse_options;

// Takes the words by value because it adds the program name in front and passes on writable
// pointers into the strings, which stay alive until parse_options has returned.
options_result parse(std::vector<std::string> args) {
    args.insert(args.begin(), "expdeployd");
    std::vector<char*> argv;
    // The pointers are collected only after the insertion above, since inserting moves the strings
    // and would leave earlier pointers dangling.
    for (std::string& arg : args) argv.push_back(arg.data());
    // As in main, argv ends in a null pointer that argc does not count: for {"-s", "1"} argc is 3
    // and the vector holds four pointers.
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(args.size()), argv.data());
}

TEST(Options, NoArgumentsGiveTheBuiltInDefaults) {
    const options_result result = parse({});
    EXPECT_EQ(result.what, options_result::action::run);
    const deploy_settings defaults;
    EXPECT_EQ(result.settings, defaults);
    // The comparison above would still hold if a built-in default changed, so these two are pinned
    // as text as well.
    EXPECT_EQ(defaults.drop_dir, "./toflash/");
    EXPECT_EQ(defaults.inventory_path_format, "/etc/ansible/exp_%d.hosts");
}

// Each option changes the one setting it names and leaves every other at its default.
TEST(Options, EachOptionChangesOnlyWhatItNames) {
    struct row {
        std::vector<std::string> args;
        // Edits a default-constructed settings object into the expected one, so a row states only
        // its one difference and the comparison still covers the other settings.
        std::function<void(deploy_settings&)> expect;
    };
    // The rows mix the spellings: value as the next word, after an equals sign, or attached to the
    // short letter as in -f/srv/f/. Folders gain a closing slash if they lack one (/srv/drop
    // becomes /srv/drop/, in/ stays), while file paths are kept as given. The inventory folder
    // turns into a path format by appending exp_%d.hosts; a %d in the folder's own name is kept,
    // so /srv/100%d/ gives a format with two of them. Ranges are tried at their ends, such as 1
    // and 86400 for the scan interval.
    const std::vector<row> rows = {
        {{"--drop-dir", "/srv/drop"}, [](deploy_settings& s) { s.drop_dir = "/srv/drop/"; }},
        {{"-d", "in/"}, [](deploy_settings& s) { s.drop_dir = "in/"; }},
        {{"--log-dir", "/var/log/exp"}, [](deploy_settings& s) { s.log_dir = "/var/log/exp/"; }},
        {{"--files-root=/srv/files"}, [](deploy_settings& s) { s.files_root = "/srv/files/"; }},
        {{"-f/srv/f/"}, [](deploy_settings& s) { s.files_root = "/srv/f/"; }},
        {{"--playbook", "/srv/run.yml"}, [](deploy_settings& s) { s.playbook_path = "/srv/run.yml"; }},
        {{"-p", "run.yml"}, [](deploy_settings& s) { s.playbook_path = "run.yml"; }},
        {{"--inventory-dir", "/srv/inv"}, [](deploy_settings& s) { s.inventory_path_format = "/srv/inv/exp_%d.hosts"; }},
        {{"-i", "/srv/100%d/"}, [](deploy_settings& s) { s.inventory_path_format = "/srv/100%d/exp_%d.hosts"; }},
        {{"--deploy-user", "ops"}, [](deploy_settings& s) { s.deploy_user = "ops"; }},
        {{"-u", "ops"}, [](deploy_settings& s) { s.deploy_user = "ops"; }},
        {{"--node-user", "root"}, [](deploy_settings& s) { s.node_user = "root"; }},
        {{"-n", "root"}, [](deploy_settings& s) { s.node_user = "root"; }},
        {{"--scan-interval", "60"}, [](deploy_settings& s) { s.scan_interval_seconds = 60; }},
        {{"-s", "1"}, [](deploy_settings& s) { s.scan_interval_seconds = 1; }},
        {{"-s", "86400"}, [](deploy_settings& s) { s.scan_interval_seconds = 86400; }},
        {{"--push-fanout", "1"}, [](deploy_settings& s) { s.push_fanout = 1; }},
        {{"--push-fanout=128"}, [](deploy_settings& s) { s.push_fanout = 128; }},
        {{"--push-timeout", "5"}, [](deploy_settings& s) { s.push_timeout = std::chrono::seconds(5); }},
        {{"--compile-timeout", "3600"},
         [](deploy_settings& s) { s.compile_timeout = std::chrono::seconds(3600); }},
        {{"--settle-time", "0"}, [](deploy_settings& s) { s.settle_seconds = 0; }},
        {{"-w", "3600"}, [](deploy_settings& s) { s.settle_seconds = 3600; }},
        {{"--metrics-file", "/var/lib/prometheus/node-exporter/expdeployd.prom"},
         [](deploy_settings& s) { s.metrics_file = "/var/lib/prometheus/node-exporter/expdeployd.prom"; }},
        {{"--notify-command=/usr/local/sbin/notify"},
         [](deploy_settings& s) { s.notify_command = "/usr/local/sbin/notify"; }},
        {{"--operators-group", "bed-admins"}, [](deploy_settings& s) { s.operators_group = "bed-admins"; }},
        {{"--drain-after", "3"}, [](deploy_settings& s) { s.drain_after = 3; }},
        {{"--drain-after=0"}, [](deploy_settings& s) { s.drain_after = 0; }},
        // The last of a repeated option counts.
        {{"-u", "a", "-u", "b"}, [](deploy_settings& s) { s.deploy_user = std::string("b"); }},
    };
    for (const row& r : rows) {
        const options_result result = parse(r.args);
        deploy_settings expected;
        r.expect(expected);
        // The parser's error is printed with the row, so a value refused by mistake shows its
        // reason and not just a wrong action.
        EXPECT_EQ(result.what, options_result::action::run) << r.args[0] << ": " << result.error;
        EXPECT_TRUE(result.settings == expected) << r.args[0];
    }
}

TEST(Options, HelpAndVersion) {
    EXPECT_EQ(parse({"--help"}).what, options_result::action::help);
    EXPECT_EQ(parse({"-h"}).what, options_result::action::help);
    EXPECT_EQ(parse({"--version"}).what, options_result::action::version);
    EXPECT_EQ(parse({"-V"}).what, options_result::action::version);
    // Asking for the version first does not settle the outcome: a later --help still gives the
    // help.
    EXPECT_EQ(parse({"-V", "--help"}).what, options_result::action::help);
    EXPECT_EQ(parse({"--vers"}).what, options_result::action::version);  // an unambiguous prefix
}

TEST(Options, HelpListsEveryOptionWithItsDefault) {
    // Each piece is searched for on its own, so the order and layout of the help may change
    // freely, but not an option's spelling with its value name or a default in brackets.
    const std::string help = expdeployd::help_text();
    for (const char* text : {"--drop-dir DIR", "(./toflash/)", "--files-root DIR", "(/home/lorvan/vantle/files/)",
                             "--playbook FILE", "(/home/lorvan/vantle/ansible.yml)", "--inventory-dir DIR",
                             "(/etc/ansible/)", "--deploy-user NAME", "(lorvan)", "--node-user NAME", "(pi)",
                             "--scan-interval SECS", "(10)", "--push-fanout N", "(32)", "--push-timeout SECS",
                             "(60)", "--compile-timeout SECS", "(900)", "--settle-time SECS", "(5)",
                             "--metrics-file FILE", "--notify-command FILE", "--operators-group NAME",
                             "(expdeployd-ops)", "--drain-after N", "--help",
                             "--version"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
}

// Every error is one line that names what was given.
TEST(Options, ErrorsNameTheOptionAndTheFault) {
    // A missing or empty value is reported under the option as typed (-d: missing value), but a
    // value that fails its check under the long name, even when the short one was given (-s 0
    // names --scan-interval). An unknown long option is named without its value. In -Vx the x is
    // an error although -V alone is valid. After an option that needs a value, a word with a
    // leading dash is its value, so -s -5 is a range error and -u -x a bad account name. Numbers
    // must be whole words of digits: 10s and 1.5 are refused, and so is one too large for 64 bits.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus=1"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"-Vx"}, "unknown option -x"},
        {{"--help=yes"}, "--help: option takes no value"},
        {{"--drop-dir"}, "--drop-dir: missing value"},
        {{"-d"}, "-d: missing value"},
        {{"--playbook="}, "--playbook: empty value"},
        {{"--metrics-file="}, "--metrics-file: empty value"},
        {{"--notify-command"}, "--notify-command: missing value"},
        {{"-s", "0"}, "--scan-interval: '0' is out of range (whole seconds, 1 to 86400)"},
        {{"-s", "86401"}, "--scan-interval: '86401' is out of range (whole seconds, 1 to 86400)"},
        {{"-s", "-5"}, "--scan-interval: '-5' is out of range (whole seconds, 1 to 86400)"},
        {{"-s", "10s"}, "--scan-interval: '10s' is out of range (whole seconds, 1 to 86400)"},
        {{"-s", "99999999999999999999"},
         "--scan-interval: '99999999999999999999' is out of range (whole seconds, 1 to 86400)"},
        {{"--push-fanout", "0"}, "--push-fanout: '0' is out of range (1 to 128)"},
        {{"--push-fanout", "129"}, "--push-fanout: '129' is out of range (1 to 128)"},
        {{"--push-timeout", "0"}, "--push-timeout: '0' is out of range (whole seconds, 1 to 86400)"},
        {{"--compile-timeout", "1.5"}, "--compile-timeout: '1.5' is out of range (whole seconds, 1 to 86400)"},
        {{"--push-timeout"}, "--push-timeout: missing value"},
        {{"-w", "-1"}, "--settle-time: '-1' is out of range (whole seconds, 0 to 3600)"},
        {{"--settle-time", "3601"}, "--settle-time: '3601' is out of range (whole seconds, 0 to 3600)"},
        {{"-u", "-x"}, "--deploy-user: '-x' is not an account name"},
        {{"--node-user", "-oProxyCommand=x"}, "--node-user: '-oProxyCommand=x' is not an account name"},
        {{"--drain-after", "101"}, "--drain-after: '101' is out of range (0 to 100, 0: never)"},
        {{"--drain-after", "-1"}, "--drain-after: '-1' is out of range (0 to 100, 0: never)"},
        {{"--operators-group="}, "--operators-group: empty value"},
        {{"toflash"}, "unexpected argument toflash"},
        {{"-s", "5", "extra"}, "unexpected argument extra"},
    };
    for (const auto& [args, message] : rows) {
        const options_result result = parse(args);
        EXPECT_EQ(result.what, options_result::action::error) << args[0];
        EXPECT_EQ(result.error, message) << args[0];
        EXPECT_EQ(result.error.find('\n'), std::string::npos);
    }
}

// The start line: the three folders always, absolute; every other setting
// only where it differs from its default, however it was given.
TEST(Options, TheStartLineShowsTheFoldersAndWhatDiffersFromTheDefaults) {
    // The version macro must expand to a string literal, because it is joined with its neighbours
    // at compile time.
    const std::string start = "expdeployd " EXPDEPLOYD_VERSION " starting: drop folder ";
    struct row {
        std::vector<std::string> args;
        std::string line;
    };
    // A setting counts as changed by its value, not by being given: --scan-interval=10 equals the
    // default and is left out, and the files folder matches only after gaining its slash. Changes
    // appear in a fixed order, not that of the command line: -s comes first in the fourth row, yet
    // --log-limit leads the line. An end grace of none and one of 0 are different settings and are
    // shown as such. A bare notify command such as mail-owner is resolved against the working
    // directory, and the word none for the callback plugins is not treated as a path.
    const std::vector<row> rows = {
        {{}, start + "/srv/bed/toflash/, logs /srv/bed/logs/, inventories /etc/ansible/; every other setting at "
                     "its default"},
        // The folders are shown as folders, not again as changes.
        {{"-d", "/srv/drop", "--log-dir", "./out", "-i", "inv"},
         start + "/srv/drop/, logs /srv/bed/out/, inventories /srv/bed/inv/; every other setting at its default"},
        // Given as the defaults are, in other words: no change.
        {{"--scan-interval=10", "--push-timeout", "60", "--log-limit", "64M", "-f", "/home/lorvan/vantle/files",
          "--end-grace", "60", "-u", "lorvan"},
         start + "/srv/bed/toflash/, logs /srv/bed/logs/, inventories /etc/ansible/; every other setting at "
                 "its default"},
        {{"-s", "1", "--settle-time", "0", "--push-timeout", "30", "--compile-timeout", "600", "--push-fanout", "4",
          "--log-limit", "1500", "--end-grace", "none", "-n", "root", "-p", "run.yml", "--stop-playbook", "stop.yml",
          "--state-dir", "/tmp/state", "--run-dir", "run"},
         start + "/srv/bed/toflash/, logs /srv/bed/logs/, inventories /etc/ansible/; changed from the defaults: "
                 "--log-limit=1500 --state-dir=/tmp/state/ --run-dir=run/ --playbook=/srv/bed/run.yml "
                 "--node-user=root --scan-interval=1 --push-fanout=4 --push-timeout=30 --compile-timeout=600 "
                 "--end-grace=none --stop-playbook=/srv/bed/stop.yml --settle-time=0"},
        {{"--log-limit", "2G", "--end-grace", "0"},
         start + "/srv/bed/toflash/, logs /srv/bed/logs/, inventories /etc/ansible/; changed from the defaults: "
                 "--log-limit=2GiB --end-grace=0"},
        // An option without a value is named alone.
        {{"--exclusive-nodes", "--metrics-file", "/var/lib/node/exp.prom", "--notify-command", "mail-owner"},
         start + "/srv/bed/toflash/, logs /srv/bed/logs/, inventories /etc/ansible/; changed from the defaults: "
                 "--exclusive-nodes --metrics-file=/var/lib/node/exp.prom --notify-command=/srv/bed/mail-owner"},
        // The playbooks without the callback plugin, or with one of the site's own.
        {{"--callback-plugins", "none"},
         start + "/srv/bed/toflash/, logs /srv/bed/logs/, inventories /etc/ansible/; changed from the defaults: "
                 "--callback-plugins=none"},
        {{"--callback-plugins=plugins"},
         start + "/srv/bed/toflash/, logs /srv/bed/logs/, inventories /etc/ansible/; changed from the defaults: "
                 "--callback-plugins=/srv/bed/plugins"},
    };
    for (const row& r : rows) {
        // Not const, because complete_settings rewrites the paths in this object before the line
        // is built from it.
        options_result result = parse(r.args);
        // A row that does not parse has no settings worth completing, so the test stops here and
        // prints the parser's error.
        ASSERT_EQ(result.what, options_result::action::run) << result.error;
        // An empty optional means success. The lambda accepts every account name, so the result
        // does not depend on the accounts of the machine running the test.
        ASSERT_EQ(expdeployd::complete_settings(result.settings, "/srv/bed", [](const std::string&) { return true; }),
                  std::nullopt);
        // The working directory is passed again because complete_settings leaves the drop folder
        // relative; ./toflash/ is shown as /srv/bed/toflash/ only here.
        EXPECT_EQ(expdeployd::start_line(result.settings, "/srv/bed"), r.line);
    }
}

}  // namespace

namespace {

// Paths that other programs are given are made absolute against the daemon's
// working directory (the deploy account's programs start in its home), and
// a deploy account that does not exist is an error before the first scan.
TEST(CompleteSettings, RelativePathsBecomeAbsoluteAndAMissingAccountIsRefused) {
    expdeployd::deploy_settings settings;
    settings.files_root = "files/";
    settings.playbook_path = "site/run.yml";
    settings.inventory_path_format = "inv/exp_%d.hosts";
    // Already absolute, so it must come through unchanged instead of being joined to the working
    // directory.
    settings.stop_playbook_path = "/srv/stop.yml";
    settings.notify_command = "hooks/notify";
    settings.drop_dir = "./toflash/";
    // Knows only the default deploy account, so the first two calls succeed without setting
    // deploy_user.
    const auto exists = [](const std::string& name) { return name == "lorvan"; };
    EXPECT_EQ(expdeployd::complete_settings(settings, "/home/lorvan/vantle", exists), std::nullopt);
    EXPECT_EQ(settings.files_root, "/home/lorvan/vantle/files/");
    EXPECT_EQ(settings.playbook_path, "/home/lorvan/vantle/site/run.yml");
    EXPECT_EQ(settings.inventory_path_format, "/home/lorvan/vantle/inv/exp_%d.hosts");
    EXPECT_EQ(settings.stop_playbook_path, "/srv/stop.yml");
    EXPECT_EQ(settings.notify_command, "/home/lorvan/vantle/hooks/notify");
    EXPECT_EQ(settings.drop_dir, "./toflash/") << "the daemon's own folders keep the names its reports use";

    // An empty notify command means none. Joined to the working directory like other relative
    // paths it would become a folder name, so it has to be left empty.
    expdeployd::deploy_settings without;
    EXPECT_EQ(expdeployd::complete_settings(without, "/srv", exists), std::nullopt);
    EXPECT_EQ(without.notify_command, "") << "no notify command stays none";

    // The paths in this object are absolute by now, so the account name is what makes this call
    // return an error. The error comes back as text.
    settings.deploy_user = "nobody-here";
    EXPECT_EQ(expdeployd::complete_settings(settings, "/", exists),
              "the deploy account 'nobody-here' does not exist; not started");
}

}  // namespace
