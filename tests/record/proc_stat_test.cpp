#include "base/proc_stat.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

using expdeployd::parse_proc_stat;
using expdeployd::proc_stat;
using expdeployd::same_process_alive;

// A line as the kernel writes it: pid, (name), state, then the numeric
// fields 4 to 52, each its own number but field 22, the start time.
std::string stat_line(const std::string& name, char state, const std::string& start_ticks) {
    std::string line = "4242 (" + name + ") " + state;
    for (int field = 4; field <= 52; ++field) line += " " + (field == 22 ? start_ticks : std::to_string(field));
    return line + "\n";
}

TEST(ProcStat, ReadsStateAndStartTicksWhateverTheNameHolds) {
    struct row {
        std::string text;
        std::optional<char> state;
        std::uint64_t start_ticks;
    };
    const std::vector<row> rows = {
        {stat_line("ansible-playboo", 'S', "123456"), 'S', 123456},
        {stat_line("a) R 1 2 (b", 'Z', "77"), 'Z', 77},
        {stat_line("two words", 'R', "18446744073709551615"), 'R', 18446744073709551615u},
        {stat_line(")", 'D', "0"), 'D', 0},
        {stat_line("", 'S', "5"), 'S', 5},
        // Not of the form: no name, a start time that is no number, too few fields.
        {"4242 S 1 2 3\n", std::nullopt, 0},
        {stat_line("x", 'S', "12a"), std::nullopt, 0},
        {stat_line("x", 'S', "-1"), std::nullopt, 0},
        {"4242 (x) S 1 2 3\n", std::nullopt, 0},
        {"4242 (x) SS" + stat_line("y", 'S', "5").substr(10), std::nullopt, 0},
        {"", std::nullopt, 0},
    };
    for (const row& r : rows) {
        const std::optional<proc_stat> got = parse_proc_stat(r.text);
        ASSERT_EQ(got.has_value(), r.state.has_value()) << r.text;
        if (!got) continue;
        EXPECT_EQ(got->state, *r.state) << r.text;
        EXPECT_EQ(got->start_ticks, r.start_ticks) << r.text;
        EXPECT_EQ(got->parent, 4) << r.text;
        EXPECT_EQ(got->group, 5) << r.text;
        EXPECT_EQ(got->session, 6) << r.text;
    }
}

TEST(ProcStat, ReadsALiveProcessAndNothingForNone) {
    const std::optional<proc_stat> self = expdeployd::read_proc_stat(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->state, 'R');
    EXPECT_GT(self->start_ticks, 0u);
    // Its start does not move.
    EXPECT_EQ(expdeployd::read_proc_stat(getpid())->start_ticks, self->start_ticks);
    EXPECT_FALSE(expdeployd::read_proc_stat(0));
    EXPECT_FALSE(expdeployd::read_proc_stat(-1));
    EXPECT_FALSE(expdeployd::read_proc_stat(4194304 + 1));  // above any pid_max
}

// What a start of the daemon asks of each playbook its record holds as
// running: is the pid still the process that was started, and not ended?
TEST(ProcStat, SamePidAndStartAndNotAZombieIsStillRunning) {
    struct row {
        const char* what;
        std::optional<proc_stat> now;
        bool alive;
    };
    const std::vector<row> rows = {
        {"running", proc_stat{.state = 'S', .start_ticks = 500}, true},
        {"running on a processor", proc_stat{.state = 'R', .start_ticks = 500}, true},
        {"stopped", proc_stat{.state = 'T', .start_ticks = 500}, true},
        {"gone", std::nullopt, false},
        {"pid given to a later process", proc_stat{.state = 'S', .start_ticks = 501}, false},
        {"pid given to an earlier start (after a reboot)", proc_stat{.state = 'S', .start_ticks = 20}, false},
        {"zombie", proc_stat{.state = 'Z', .start_ticks = 500}, false},
        {"being removed", proc_stat{.state = 'X', .start_ticks = 500}, false},
    };
    for (const row& r : rows) EXPECT_EQ(same_process_alive(r.now, 500), r.alive) << r.what;
}

}  // namespace
