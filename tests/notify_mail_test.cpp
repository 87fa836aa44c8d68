// The example notify command that mails the owner: run as the daemon runs
// it (its whole environment from notify_environment), against a recording
// stand-in for sendmail, the message checked byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/owned_fd.hpp"
#include "fixture.hpp"
#include "runs/spawn.hpp"
#include "supervise/notify_command.hpp"

using namespace expdeployd;
using testing_support::read_whole;
using testing_support::scratch_dir;

namespace {

namespace fs = std::filesystem;

// The example script itself is run, not a copy; the build passes its folder in as the macro
// EXAMPLES_DIR.
const std::string hook = std::string(EXAMPLES_DIR) + "/notify-mail";

// Takes a message as sendmail -t does, and keeps it and its arguments beside itself.
constexpr std::string_view recording_sendmail =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    "printf '%s\\n' \"$@\" > \"$here/sendmail.argv\"\n"
    "cat > \"$here/sendmail.message\"\n";

// What one run of the hook left behind. An exit status of -1 means that it did not exit by itself,
// and an empty argv or message that sendmail was not run.
struct mail_run {
    int exit_status = -1;
    std::string output;                 // the hook's standard output and error
    std::optional<std::string> argv;    // sendmail's arguments, one a line, when it was run
    std::optional<std::string> message;
};

// Runs the hook in a scratch folder of its own, so no run can see the files of another. Without
// with_sendmail, SENDMAIL names a path at which nothing was created.
mail_run run_hook(notify_event event, const notify_subject& subject, bool with_sendmail = true) {
    scratch_dir dir;
    const fs::path sendmail = dir.path() / "sendmail";
    testing_support::write_file(sendmail, recording_sendmail);
    fs::permissions(sendmail, fs::perms::owner_all);
    // This list is the child's whole environment; SENDMAIL is the one addition to what the daemon
    // would give.
    std::vector<std::string> env = notify_environment(event, subject);
    env.push_back("SENDMAIL=" + (with_sendmail ? sendmail.string() : (dir.path() / "none").string()));
    const std::string out = (dir.path() / "out").string();
    const owned_fd out_fd(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    mail_run run;
    pid_t pid = 0;
    // EXPECT and not ASSERT, because ASSERT can be used only in functions that return nothing.
    EXPECT_EQ(spawn_child({hook}, -1, out_fd.get(), child_group::own_group, pid, {}, nullptr, env), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = read_whole(out);
    if (fs::exists(dir.path() / "sendmail.argv")) run.argv = read_whole(dir.path() / "sendmail.argv");
    if (fs::exists(dir.path() / "sendmail.message")) run.message = read_whole(dir.path() / "sendmail.message");
    return run;
}

// A harmless subject with no status, from which each test changes what it is about. The booking is
// 5400 seconds, hence the booked end at 01:30.
notify_subject blink() {
    notify_subject s;
    s.exp_id = 12;
    s.name = "blink test";
    s.entry = "exp12";
    s.owner = "alice";
    s.hosts = {"node1", "node2"};
    s.start = 1798070400;  // 2026-12-24T00:00:00Z
    s.end = 1798070400 + 5400;
    s.log = "./logs/exp_12.log";
    return s;
}

TEST(NotifyMail, MailsTheOwnerAboutTheEvent) {
    notify_subject subject = blink();
    subject.status = "ended 0";
    const mail_run run = run_hook(notify_event::ended, subject);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(run.output, "");
    // With -t sendmail takes the recipients from the headers, and with -oi a line holding a single
    // dot does not end the message.
    EXPECT_EQ(run.argv, "-t\n-oi\n");
    EXPECT_EQ(run.message,
              "To: alice\n"
              "Subject: [expdeployd] ended: experiment 12 (blink test)\n"
              "MIME-Version: 1.0\n"
              "Content-Type: text/plain; charset=UTF-8\n"
              "Content-Transfer-Encoding: 8bit\n"
              "\n"
              "Experiment 12 (blink test) has ended.\n"
              "\n"
              "event:       ended\n"
              "status:      ended 0\n"
              "description: exp12\n"
              "hosts:       node1 node2\n"
              "start:       2026-12-24T00:00:00Z\n"
              "booked end:  2026-12-24T01:30:00Z\n"
              "log:         ./logs/exp_12.log\n");
}

// Quotes, command substitutions and line breaks in the description's values
// are printed as they are, a control character as '?': no header is added
// and nothing runs.
TEST(NotifyMail, HostileValuesAreWrittenNeverEvaluated) {
    // The substitutions below would create this file if a shell evaluated them, so its absence at
    // the end shows that none ran.
    scratch_dir dir;
    const std::string touched = (dir.path() / "touched").string();
    notify_subject subject = blink();
    subject.name = "it's \"$(touch " + touched + ")\" `touch " + touched + "` $HOME\r\nBcc: eve@example.org";
    subject.entry = "exp12;$(touch " + touched + ")";
    subject.status = "push to node2: ended 255\nTo: mallory";
    subject.hosts = {"node1", "\x1b[31mred"};
    const mail_run run = run_hook(notify_event::failed, subject);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    const std::string name = "it's \"$(touch " + touched + ")\" `touch " + touched + "` $HOME??Bcc: eve@example.org";
    EXPECT_EQ(run.message,
              "To: alice\n"
              "Subject: [expdeployd] failed: experiment 12 (" + name + ")\n"
              "MIME-Version: 1.0\n"
              "Content-Type: text/plain; charset=UTF-8\n"
              "Content-Transfer-Encoding: 8bit\n"
              "\n"
              "Experiment 12 (" + name + ") had a step that failed.\n"
              "\n"
              "event:       failed\n"
              "status:      push to node2: ended 255?To: mallory\n"
              "description: exp12;$(touch " + touched + ")\n"
              "hosts:       node1 ?[31mred\n"
              "start:       2026-12-24T00:00:00Z\n"
              "booked end:  2026-12-24T01:30:00Z\n"
              "log:         ./logs/exp_12.log\n");
    EXPECT_FALSE(fs::exists(touched));
}

TEST(NotifyMail, AnOwnerThatIsNoUserNameGetsNoMail) {
    // With -t the owner's name goes into a header that sendmail reads for recipients. A line break
    // would add a header, a comma a second recipient; a leading '-' and a blank are refused as
    // well, as is an empty name.
    for (const std::string owner : {"", "alice\nBcc: eve", "alice, eve", "-oQ/tmp", "a b"}) {
        notify_subject subject = blink();
        subject.owner = owner;
        const mail_run run = run_hook(notify_event::started, subject);
        EXPECT_EQ(run.exit_status, 1) << owner;
        // It is not enough that the hook fails: sendmail must not have been started at all.
        EXPECT_EQ(run.argv, std::nullopt) << owner;
        EXPECT_NE(run.output.find("is not a user name; no mail sent\n"), std::string::npos) << run.output;
    }
}

TEST(NotifyMail, WithoutSendmailItSaysSoAndSucceeds) {
    const mail_run run = run_hook(notify_event::started, blink(), false);
    // The exit status is 0, unlike for a bad owner: a machine without sendmail does not count as a
    // failure of the hook.
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_NE(run.output.find("is not installed; no mail sent\n"), std::string::npos) << run.output;
}

TEST(NotifyMail, EachEventHasASentenceOfItsOwn) {
    const std::vector<std::pair<notify_event, std::string>> rows = {
        {notify_event::started, "has started"},
        {notify_event::failed, "had a step that failed"},
        {notify_event::held, "is held until its hosts are free"},
        {notify_event::ending, "ends in 10 minutes"},
        {notify_event::ended, "has ended"},
        {notify_event::cancelled, "was cancelled"},
        {notify_event::withdrawn, "was withdrawn from the queue"},
    };
    for (const auto& [event, sentence] : rows) {
        const mail_run run = run_hook(event, blink());
        // An event without a message ends the test here, before the message is used below.
        ASSERT_TRUE(run.message) << run.output;
        const std::string word(event_word(event));
        // The line break in front ties the match to the start of a header line. The two before the
        // sentence below make it the first line of the body.
        EXPECT_NE(run.message->find("\nSubject: [expdeployd] " + word + ": experiment 12 (blink test)\n"),
                  std::string::npos)
            << *run.message;
        EXPECT_NE(run.message->find("\n\nExperiment 12 (blink test) " + sentence + ".\n"), std::string::npos)
            << *run.message;
    }
}

}  // namespace
