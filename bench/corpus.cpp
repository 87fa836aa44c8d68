/*
 * Generates the text of experiment descriptions for different loads: small waiting ones, one large
 * one, bookings of many hosts and one that is due. Each generator starts from header, which writes
 * all keys but nodes, and then adds nodes lines of its own. Random choices come from a generator
 * seeded with the index or a constant, so the same arguments describe the same experiment in every
 * run.
 */
#include "corpus.hpp"

#include <cstdio>
#include <string_view>

namespace bench {

namespace {

constexpr std::string_view config_words[] = {
    "led=on",     "ch=26",      "tx=-3",        "role=sink", "role=source", "rate=250",
    "fw=v2",      "sniff=off",  "pan=0xbeef",   "seq=12",    "mode=csma",   "log=debug",
    "power=full", "ack=on",     "retries=3",    "beacon=1s", "slot=10ms",   "sync=ntp",
};

constexpr std::string_view programs[] = {"blink", "ping_pong", "flood", "echo", "sense", "beacon"};

// Pads to three digits, so 7 becomes node-007. Larger numbers just grow longer, and the buffer
// holds any non-negative int.
std::string host_name(int number) {
    char text[16];
    std::snprintf(text, sizeof text, "node-%03d", number);
    return text;
}

// The keys but nodes; the duration is index's own unless time is given.
std::string header(int index, const char* date, const std::string& time = "") {
    // Index 12 gives exp_id 1012, program blink, a duration of 2:22, arch arm and the folder
    // team12/blink_12. The index at the end keeps the folders of different experiments apart.
    const std::string_view program = programs[index % std::size(programs)];
    std::string text;
    text += "exp_id: " + std::to_string(1000 + index) + "\n";
    text += "name: " + std::string(program) + " run " + std::to_string(index) + "\n";
    text += std::string("date: ") + date + "\n";
    // The minutes run from 10 to 59, so they have two digits without padding.
    text += "time: " + (time.empty() ? std::to_string(index % 5) + ":" + std::to_string(10 + index % 50) : time) + "\n";
    text += index % 3 == 2 ? "arch: native\n" : "arch: arm\n";
    text += "file: " + std::string(program) + ".c\n";
    text += "dir: team" + std::to_string(index % 17) + "/" + std::string(program) + "_" +
            std::to_string(index) + "\n";
    return text;
}

}  // namespace

std::string waiting_description(int index) {
    rng random(static_cast<std::uint64_t>(index) + 7);
    for (;;) {
        char date[32];
        // Days stop at 28, so every month drawn has the day.
        std::snprintf(date, sizeof date, "%d-%02d-%02dT%02d:%02d", 2099 + index % 3,
                      random.between(1, 12), random.between(1, 28), random.between(0, 23),
                      random.between(0, 59));
        std::string text = header(index, date);
        const int nodes = random.between(2, 10);
        const int first_host = random.between(0, 200);
        // Entries go on nodes lines of at most six, as a long list is wrapped by hand.
        int on_line = 0;
        for (int n = 0; n < nodes; ++n) {
            const int lines = random.between(1, 3);
            for (int l = 0; l < lines; ++l) {
                text += on_line == 0 ? "nodes: [" : ", ";
                text += config_words[random.next() % std::size(config_words)];
                text += '@';
                text += host_name(first_host + n);
                // Closes a full line at once; the next entry, if there is one, opens a new line.
                // The check after the loops closes only a line left partly filled.
                if (++on_line == 6) {
                    text += "]\n";
                    on_line = 0;
                }
            }
        }
        if (on_line != 0) text += "]\n";
        // The generator is not seeded again, so each new attempt draws other values, while the
        // result still depends on the index alone.
        if (text.size() > 600) continue;  // draw again: too many entries for the size wanted
        // Pads short texts to at least 300 bytes, counting the line break. The padding adds 24
        // bytes at a time, so it cannot carry the text past 600.
        if (text.size() < 300) {
            std::string note = "notes: queued by the team, see the wiki page of run " +
                               std::to_string(index) + " for the wiring";
            while (text.size() + note.size() + 1 < 300) note += " and the expected output";
            text += note + "\n";
        }
        return text;
    }
}

std::string large_description(std::size_t size) {
    std::string text = header(1, "2099-06-01T08:00");
    rng random(99);
    int host = 0;
    // Extends the config part until it has at least payload bytes, then adds the host. Hosts go
    // round from 0 to 127 across all blocks, so they repeat many times in a large file.
    auto entry = [&](std::size_t payload) {
        std::string item(config_words[random.next() % std::size(config_words)]);
        while (item.size() < payload) item += ";opt" + std::to_string(random.between(0, 9999));
        item += '@';
        item += host_name(host);
        host = (host + 1) % 128;
        return item;
    };
    for (int block = 0; text.size() < size; ++block) {
        // A short nodes line of four entries.
        text += "nodes: [";
        for (int e = 0; e < 4; ++e) text += (e ? ", " : "") + entry(6);
        text += "]\n";
        // A nodes line of 1500 to 2500 bytes: the reader takes its first 1023
        // bytes as one line and the rest as lines without a key.
        const std::size_t long_size = static_cast<std::size_t>(random.between(1500, 2500));
        // The opening is 8 bytes long, so a longer line already holds an entry and needs a comma
        // before the next.
        std::string line = "nodes: [";
        while (line.size() < long_size) line += (line.size() > 8 ? ", " : "") + entry(30);
        text += line + "]\n";
        // Every eighth block, a line of exactly 1023 bytes before its line break.
        if (block % 8 == 7) {
            std::string exact = "nodes: [" + entry(12);
            while (exact.size() < 1023) exact += ", " + entry(12);
            // The cut may fall inside an entry, and the line gets no closing bracket.
            exact.resize(1023);
            text += exact + "\n";
        }
        text += "notes: block " + std::to_string(block) + " of the wiring plan\n";
    }
    // The loop has reached at least size, so this only shortens. The cut can fall anywhere, and
    // the last byte is overwritten to end the file with a line break. Size must be at least 1.
    text.resize(size);
    text.back() = '\n';
    return text;
}

std::string booking_description(int index, int hosts, bool one_window) {
    rng random(static_cast<std::uint64_t>(index) + 1'000'003);
    char date[32] = "2099-06-01T12:00";
    if (!one_window)
        std::snprintf(date, sizeof date, "2099-06-%02dT%02d:%02d", random.between(1, 30), random.between(0, 23),
                      random.between(0, 59));
    std::string text = header(index, date, std::to_string(random.between(1, 4)) + ":00");
    constexpr int bed = 16384;
    // In one window, each booking has hosts of its own: index 2 with 128 hosts takes node256 to
    // node383. Spread bookings draw a start on a shared bed and wrap at its end, so node16383 is
    // followed by node0, and they can overlap.
    const int first_host = one_window ? index * hosts : random.between(0, bed - 1);
    for (int n = 0; n < hosts; ++n) {
        char host[16];
        std::snprintf(host, sizeof host, "node%d", one_window ? first_host + n : (first_host + n) % bed);
        text += n % 6 == 0 ? "nodes: [" : ", ";
        text += config_words[random.next() % std::size(config_words)];
        text += '@';
        text += host;
        if (n % 6 == 5 || n + 1 == hosts) text += "]\n";
    }
    return text;
}

// The start lies in the past, which makes the experiment due. Every host gets one line with two
// entries, so 128 nodes give 256 entries but still 128 hosts.
std::string due_description(int nodes) {
    std::string text = header(12, "2024-03-01T14:30");
    for (int n = 0; n < nodes; ++n)
        text += "nodes: [led=on@" + host_name(n) + ", ch=26@" + host_name(n) + "]\n";
    return text;
}

}  // namespace bench
