// The listing as text and as JSON, parsed back, every byte from a file or
// the record escaped.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "base/times.hpp"
#include "bed/listing.hpp"
#include "bed/owners.hpp"
#include "bed/queue.hpp"
#include "expq/json_text.hpp"
#include "support.hpp"

using namespace expdeployd;
using namespace expq_testing;
using nlohmann::json;

namespace {

const std::time_t now = start_time("2030-01-01T12:00");

std::string named(uid_t uid) { return user_name(uid); }

// The entry is made with an empty text, so what the listing shows of the deployment can only come
// from the record. The owner is set by hand because there is no file to take it from.
queue_entry started(const deployment_view& view, bool keeper_alive) {
    queue_entry item = make_entry(view.started.entry + ".started", "", now);
    item.owner = 0;
    take_deployment(item, view, standing_of(view, keeper_alive, named));
    return item;
}

// Five entries, one for each shape the listing must handle. The JSON test reads them by position,
// so a new one belongs at the end.
std::vector<queue_entry> sample() {
    deployment_view cancelled = deployment(5, {"n1", "n2"}, now - 600, 4242, 777,
                                           playbook_end{SIGTERM, now - 60, playbook_end_kind::cancelled, 0});
    cancelled.compile = compile_step{now - 600, step_end{"ended 0", true, now - 590}};
    // One push succeeds and one fails, so the output must keep each status with its own host.
    cancelled.pushes[1].status = "ended 255";
    cancelled.pushes[1].result = push_result::failed;
    deployment_view running = deployment(6, {"n3"}, now - 300);
    running.pushes[0].status.reset();  // its push has not ended
    running.pushes[0].ended.reset();
    queue_entry held = make_entry("h", description(8, "2030-01-01T11:00", "01:00", "x@n3"), now);
    // State and hold are set directly, without mark_held, because only their printing is tested
    // here. Experiment 6 on n3 is the running one above.
    held.state = queue_state::held;
    held.held_for = hold{6, "n3"};
    held.owner = 4321;  // a uid without a name
    // No name is given and other fields are faulty too, three reasons in all, which the JSON test
    // counts.
    queue_entry refused = make_entry("r", "exp_id: 9\ndate: 2030-01-01T11:00\ntime: 1\ndir: /d\narch: x\n", now);
    return {started(cancelled, false), started(running, true), held, refused,
            entry_of_withdrawal({"w", {}, 7, "w", 0, 0, now - 60, "./toflash/withdrawn/w"})};
}

TEST(Listing, JsonFieldsParsedBack) {
    // Parsing the text back checks that it is valid JSON and leaves spacing and key order out of
    // the comparison.
    const json listed = json::parse(listing_json(sample()));
    // Fatal, because the checks below index up to 4.
    ASSERT_EQ(listed.size(), 5u);

    const json& cancelled = listed[0];
    EXPECT_EQ(cancelled["entry"], "exp5.started");
    EXPECT_EQ(cancelled["state"], "started");
    EXPECT_EQ(cancelled["owner"], "root");
    EXPECT_EQ(cancelled["owner_uid"], 0);
    EXPECT_EQ(cancelled["compile"], "ended 0");
    EXPECT_EQ(cancelled["pushes"], json::parse(R"([{"host":"n1","status":"ended 0"},{"host":"n2","status":"ended 255"}])"));
    EXPECT_EQ(cancelled["playbook"]["pid"], 4242);
    // SIGTERM is 15. The signal and the cancelling are reported in separate fields, and "run"
    // joins them into one sentence.
    EXPECT_EQ(cancelled["playbook"]["status"], "ended by signal 15");
    EXPECT_EQ(cancelled["playbook"]["how"], "cancelled");
    EXPECT_EQ(cancelled["playbook"]["cancelled_by"], "root");
    EXPECT_EQ(cancelled["playbook"]["ended_at"], utc_stamp(now - 60));
    EXPECT_EQ(cancelled["run"], "cancelled by root: ended by signal 15");
    EXPECT_EQ(cancelled["started"], utc_stamp(now - 600));
    // From the deployment's start to the end are 600 - 60 = 540 s, but ran_s is 2 s less, 538: it
    // doesn't count from the start of the deployment.
    EXPECT_EQ(cancelled["ran_s"], 600 - 2 - 60);
    EXPECT_EQ(cancelled["exp_id"], 5);
    EXPECT_EQ(cancelled["hosts"], json({"n1", "n2"}));
    // The booked hour, which stays 3600 however long the playbook really ran.
    EXPECT_EQ(cancelled["duration_s"], 3600);
    EXPECT_EQ(cancelled["in_folder"], true);

    const json& running = listed[1];
    EXPECT_EQ(running["run"], "running");
    // Unknown values are written as null and not left out. Reading a missing key of a const json
    // with [] isn't allowed, so these checks need the key to be there.
    EXPECT_EQ(running["compile"], nullptr) << "no compile recorded";
    EXPECT_EQ(running["pushes"][0]["status"], nullptr);
    EXPECT_EQ(running["playbook"]["status"], nullptr);
    EXPECT_EQ(running["playbook"]["ended_at"], nullptr);
    EXPECT_EQ(running["ran_s"], nullptr);

    const json& held = listed[2];
    EXPECT_EQ(held["state"], "held");
    EXPECT_EQ(held["held_for"], json::parse(R"({"exp_id":6,"host":"n3"})"));
    EXPECT_EQ(held["owner"], "4321");
    EXPECT_EQ(held["playbook"], nullptr);
    // No pushes gives an empty array, not null, so a reader can loop over it without asking first.
    EXPECT_EQ(held["pushes"], json::array());
    // "run" is left out of an entry that was never started; contains() is the way to ask for a key
    // that may be missing.
    EXPECT_FALSE(held.contains("run"));

    const json& refused = listed[3];
    ASSERT_TRUE(refused["reasons"].is_array());
    EXPECT_EQ(refused["reasons"].size(), 3u) << refused["reasons"];
    for (const json& reason : refused["reasons"]) EXPECT_TRUE(reason.is_string());

    const json& withdrawn = listed[4];
    EXPECT_EQ(withdrawn["state"], "withdrawn");
    EXPECT_EQ(withdrawn["withdrawn_by"], "root");
    EXPECT_EQ(withdrawn["withdrawn_at"], utc_stamp(now - 60));
    EXPECT_EQ(withdrawn["moved_to"], "./toflash/withdrawn/w");
    EXPECT_EQ(withdrawn["in_folder"], false);
}

TEST(Listing, TextOfEachNewState) {
    // The last argument gives the folder's name and whether a daemon watches it.
    const std::string text = listing_text(sample(), now, {"./toflash/", true});
    EXPECT_NE(text.find("started " + utc_stamp(now - 600) +
                        ", compile: ended 0, pushes: n1 ended 0, n2 ended 255; cancelled by root: ended by signal 15: "
                        "exp5.started, owner root, id 5 \"e5\", for 1 h 0 min, on n1 n2\n"),
              std::string::npos)
        << text;
    // No compile step was recorded for this one, so the line goes straight from the time to the
    // pushes.
    EXPECT_NE(text.find("started " + utc_stamp(now - 300) + ", pushes: n3 not ended; running: exp6.started, owner root"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("held, waits for experiment 6 on host n3: h, owner 4321, id 8"), std::string::npos) << text;
    EXPECT_NE(text.find("withdrawn " + utc_stamp(now - 60) + " by root, now in ./toflash/withdrawn/w: w, owner root, id 7"),
              std::string::npos)
        << text;
}

TEST(Listing, ADueOneWithNoDaemonIsPromisedNothing) {
    // Dated 11:00 with now at 12:00, so it is due.
    std::vector<queue_entry> entries = {make_entry("d", description(1, "2030-01-01T11:00", "01:00", "x@n1"), now)};
    // The expected opening is exactly 32 characters long, its last space included; a change of
    // wording needs a new length here.
    EXPECT_EQ(listing_text(entries, now, {"/srv/toflash/", true}).substr(0, 32), "due, deployed at the next scan: ");
    EXPECT_EQ(listing_text(entries, now, {"/srv/toflash/", false}),
              "due; no daemon watches /srv/toflash/: d, id 1 \"e1\", for 1 h 0 min, on n1\n");
}

// Bytes from the record, a file's name or a description never reach the
// terminal raw, in text or in JSON.
TEST(Listing, EveryByteEscaped) {
    // The first sequence sets a terminal's title and the second clears its screen, so printing
    // either one raw would change what the user sees.
    const std::string forged = "\x1b]0;pwned\x07\x1b[2J";
    deployment_view view = deployment(5, {"n1"}, now - 600, 1, 1,
                                      playbook_end{0, now - 60, playbook_end_kind::ended, std::nullopt});
    // The bytes are planted in the name, a push status, the compile status and the entry's file
    // name, because each reaches the output from a different field.
    view.started.name = "blink" + forged;
    view.pushes[0].status = "ended 0" + forged;
    // 0xFF can't occur in UTF-8, so this field also checks bytes that JSON can't hold as they are.
    view.compile = compile_step{now - 600, step_end{"\xff" + forged, false, now - 590}};
    queue_entry item = make_entry("exp5\x1b[31m.started", "", now);
    take_deployment(item, view, standing_of(view, false, named));
    const std::vector<queue_entry> entries = {item};
    const std::string text = listing_text(entries, now, {"./toflash/", true}), as_json = listing_json(entries);
    for (const std::string& out : {text, as_json}) {
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
        EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
        EXPECT_EQ(out.find('\xff'), std::string::npos) << out;
    }
    EXPECT_NE(text.find("\"blink\\x1B]0;pwned\\x07\\x1B[2J\""), std::string::npos) << text;
    // There are two backslashes here and one in the text form: the escape is ordinary text by the
    // time JSON is written, and JSON escapes its backslash again. Parsing undoes that, as the
    // checks below show.
    EXPECT_NE(as_json.find(R"("blink\\x1B]0;pwned\\x07\\x1B[2J")"), std::string::npos) << as_json;
    const json listed = json::parse(listing_json(entries));
    EXPECT_EQ(listed[0]["entry"], "exp5\\x1B[31m.started");
    EXPECT_EQ(listed[0]["compile"], "\\xFF\\x1B]0;pwned\\x07\\x1B[2J");
}

// The writer never throws on bytes that are not UTF-8: they become U+FFFD.
TEST(Listing, JsonOfBytesThatAreNotUtf8) {
    // 0xFF is never valid, and 0xC3 opens a two-byte character that "(" can't complete. Each bad
    // byte is replaced on its own and the "(" is kept, so two replacement characters are expected.
    const json value = {{"name", std::string("a\xff\xc3(b")}};
    // Shows that the input really is bad; otherwise the check on json_text would pass without
    // proving anything.
    EXPECT_THROW((void)value.dump(), json::type_error) << "the default handler throws";
    std::string text;
    ASSERT_NO_THROW(text = json_text(value));
    EXPECT_EQ(json::parse(text)["name"], "a\xef\xbf\xbd\xef\xbf\xbd(b");
}

}  // namespace
