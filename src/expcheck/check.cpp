#include "expcheck/check.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "base/constants.hpp"
#include "base/plural.hpp"
#include "base/quote.hpp"
#include "expcheck/dates.hpp"
#include "expcheck/encoding.hpp"
#include "expcheck/long_line.hpp"
#include "expcheck/text.hpp"
#include "experiment/entry.hpp"
#include "experiment/keys.hpp"
#include "experiment/number.hpp"
#include "experiment/reader.hpp"
#include "experiment/refusal.hpp"
#include "experiment/schedule.hpp"

namespace expcheck {

namespace {

using expdeployd::description_key;
using expdeployd::exp_ptr;
using expdeployd::find_key;
using expdeployd::key_kind;

struct piece {
    std::string text;
    int line;
    bool continuation;  // the rest of a line longer than the reader's buffer
};

std::vector<piece> cut_lines(std::string_view bytes) {
    std::vector<piece> pieces;
    int line = 1;
    bool continuation = false;
    auto take = [&](std::string_view text) {
        pieces.push_back({std::string(text), line, continuation});
        continuation = text.empty() || text.back() != '\n';
        if (!continuation) ++line;
    };
    expdeployd::line_splitter splitter;
    splitter.feed(bytes, take);
    splitter.finish(take);
    return pieces;
}

// Good for one call of run, which moves record_ and result_ out at its end.
class checker {
public:
    checker(std::string_view entry_name, const check_options& options) : options_(options) {
        result_.entry_name = entry_name;
        if (options_.path.empty()) options_.path = entry_name;
    }

    check_result run(std::string_view bytes) {
        if (bytes.size() > expdeployd::MAX_DESCRIPTION_BYTES) {
            // The daemon reads no further and looks at nothing else.
            record_->too_large = true;
            check_entry_name();
            report_refusals();
            sort_diagnostics();
        } else {
            read_lines(bytes);
            finish();
        }
        // Drawn from the refusals and the name, not from the diagnostics: a misspelt key can be an
        // error without a refusal. It has to follow check_entry_name, which sets name_refused_,
        // and precede the next statement, which gives the record away.
        result_.refused = name_refused_ || !expdeployd::find_refusals(*record_, options_.own).empty();
        result_.record = std::move(record_);
        return std::move(result_);
    }

private:
    void read_lines(std::string_view bytes) {
        track_refusals(0);
        const std::vector<piece> pieces = cut_lines(bytes);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const piece& p = pieces[i];
            if (p.continuation) {
                take_piece(p);
                continue;
            }
            ++lines_;
            if (p.text.ends_with("\r\n")) ++crlf_lines_;
            std::string whole = p.text;
            for (std::size_t j = i + 1; j < pieces.size() && pieces[j].continuation; ++j) whole += pieces[j].text;
            // Counts a split line whose end lies in a later piece, also when the cut falls between
            // the carriage return and the line feed. The size test keeps a line that came whole
            // from being counted twice.
            if (whole.size() > p.text.size() && whole.ends_with("\r\n")) ++crlf_lines_;
            // A line whose break alone is left over loses nothing.
            const bool cut = whole.size() - (whole.ends_with('\n') ? 1 : 0) > p.text.size();
            // With a first piece of 10 bytes, a rest of "\n" gives 11 - 1 = 10, which is no cut; a
            // rest of "x\n" gives 12 - 1 = 11, and the lost x is told.
            if (cut) add(cut_line_note(p.line, p.text, whole));
            take_piece(p, cut);
        }
    }

    void add(int line, severity level, std::string text) {
        result_.diagnostics.push_back({line, level, std::move(text)});
    }
    void add(diagnostic diag) { result_.diagnostics.push_back(std::move(diag)); }
    void warn(int line, std::string text) { add(line, severity::warning, std::move(text)); }

    // A refusal as a value: two refusals are the same when their kind, what
    // they concern and what they say are.
    using refusal_id = std::tuple<expdeployd::refusal_kind, std::string, std::string>;

    // Moves the strings out of its argument, so a caller that still needs the message has to read
    // it first, as report_refusals does.
    static refusal_id id_of(expdeployd::refusal refusal) {
        return {refusal.kind, std::move(refusal.subject), std::move(refusal.message)};
    }

    // Remembers at which line each reason for refusal appeared, so that the
    // reasons left at the end can be reported at their line.
    void track_refusals(int line) {
        std::map<refusal_id, std::size_t> counts;
        for (expdeployd::refusal& refusal : expdeployd::find_refusals(*record_, options_.own)) ++counts[id_of(std::move(refusal))];
        for (auto it = reason_lines_.begin(); it != reason_lines_.end();) {
            const auto now = counts.find(it->first);
            const std::size_t count = now == counts.end() ? 0 : now->second;
            if (it->second.size() > count) it->second.resize(count);
            it = it->second.empty() ? reason_lines_.erase(it) : std::next(it);
        }
        // Copies that the last piece added get its line; those noted before keep theirs.
        for (const auto& [reason, count] : counts) {
            std::vector<int>& lines = reason_lines_[reason];
            while (lines.size() < count) lines.push_back(line);
        }
    }

    // cut: the line goes on past this piece, which is all the daemon takes of it.
    void take_piece(const piece& p, bool cut = false) {
        // Has to come first: the node lines, the refusals and the values quoted in the messages
        // below are all read from the record as this piece leaves it.
        expdeployd::process_line(p.text, *record_);

        // Finds what this piece added by comparing the record with the lines noted so far. A node
        // that had one configuration line and now has three gets p.line twice more. This runs for
        // continuations too, as they can also change the record.
        for (std::size_t i = 0; i < static_cast<std::size_t>(record_->node_count); ++i) {
            if (i == result_.nodes.size()) result_.nodes.push_back({p.line, {}});
            std::vector<int>& lines = result_.nodes[i].config_line_lines;
            while (lines.size() < static_cast<std::size_t>(record_->nodes[i].config_line_count))
                lines.push_back(p.line);
        }
        track_refusals(p.line);
        // The rest of a long line has had its effect on the record; what is wrong with its text
        // was told once, with the first piece.
        if (p.continuation) return;

        const std::string_view text = p.text;
        if (p.line == 1 && text.starts_with(byte_order_mark)) {
            // The mark joins the first key, so the daemon ignores the line.
            add(byte_order_mark_note(text));
            return;
        }
        const std::optional<expdeployd::key_value> split = expdeployd::split_line(text);
        const description_key* key = split ? find_key(split->key) : nullptr;
        if (!split) {
            const std::string_view body = trim(text.substr(0, text.size() - (text.ends_with('\n') ? 1 : 0)));
            if (body.empty()) return;
            // "name blink" starts with a known key, so the message can point at the missing colon.
            // A line that starts with another word gets the general one.
            const std::string_view first_word = body.substr(0, body.find_first_of(" \t"));
            if (find_key(first_word) != nullptr)
                warn(p.line, "no colon after \"" + std::string(first_word) + "\": the daemon ignores this line");
            else
                warn(p.line, "no \"key: value\" on this line: the daemon ignores it");
            return;
        }
        if (key == nullptr) {
            // Judged only in finish, because check_unknown_key asks whether the key that was
            // probably meant is given anywhere in the file, and that may be further down.
            unknown_keys_.emplace_back(split->key, p.line);
            return;
        }
        key_lines_[key].push_back(p.line);
        // A later line replaces the value. The character right after the colon is still in it, and
        // check_exp_id takes it off.
        key_values_[key] = std::string(split->value);
        if (key->kind == key_kind::nodes)
            check_nodes_line(split->value, p.line, cut);
        else
            check_value(*key, split->value, p.line);
    }

    void check_unknown_key(std::string_view key, int line) {
        const std::string_view trimmed = trim(key, " \t");
        if (trimmed != key && !trimmed.empty() && find_key(trimmed) != nullptr) {
            // trimmed differs from key, so when the last character is no blank the first one must
            // be.
            if (is_blank(key.back()))
                add(line, severity::error,
                    quoted(key) + " is not a key: the blank before the colon is part of it, so the daemon "
                                  "ignores this line");
            else
                add(line, severity::error,
                    quoted(key) + " is not a key: the blank before it is part of it, so the daemon ignores "
                                  "this line");
            return;
        }
        std::string message = "unknown key " + quoted(key) + ": the daemon ignores this line";
        const std::string near = nearest_key(key);
        if (near.empty()) {
            warn(line, std::move(message));
            return;
        }
        message += "; did you mean \"" + near + "\"?";
        // A key that the file gives nowhere else, or one only misspelt, was
        // meant as that key; other near words may be notes of the experimenter.
        const bool meant = plain_miss(key, near) || !key_lines_.contains(find_key(near));
        // If "nmae" comes out nearest to "name" and the file has no name line, it is an error.
        // With a name line elsewhere it stays an error only when plain_miss says so, and is
        // otherwise a warning.
        add(line, meant ? severity::error : severity::warning, std::move(message));
    }

    // What the record holds for a key other than nodes.
    std::string stored(const description_key& key) const {
        if (key.kind == key_kind::exp_id) return record_->exp_id ? std::to_string(*record_->exp_id) : "out of range";
        // The field is read without a test for a value, so this may be asked only for a key that
        // process_line has already taken from some line. check_value and check_repeats keep to
        // that, as they work on keys found in the file.
        return quoted(*((*record_).*key.text));
    }

    void check_value(const description_key& known, std::string_view value, int line) {
        const std::string key(known.name);
        const std::string stored = this->stored(known);
        if (value.empty()) {
            // An empty date is explained with the other dates.
            if (known.name != "date")
                warn(line, "nothing after \"" + key + ":\": " + key + " is " +
                               (known.kind == key_kind::exp_id ? stored : std::string("empty")));
            return;
        }
        // value starts right after the colon: for "name:blink" it is "blink", and the record holds
        // "link", which the message shows.
        if (!is_blank(value.front()))
            warn(line, "no blank after \"" + key + ":\": the daemon drops the first character after the "
                       "colon, whatever it is, so " + key + " is " + stored);
        // Numbers and dates are read past white space; these values keep it.
        const bool kept_whole = known.name == "name" || known.name == "dir" || known.name == "file" ||
                                known.name == "arch";
        const std::string_view kept = value.substr(1);
        if (kept_whole && kept.find('\t') != std::string_view::npos) {
            std::string message = key + " is " + quoted(kept) + ": the daemon keeps the tab in the value";
            if (known.name == "arch" && trim(kept) == "arm") message += ", so the program is not compiled";
            warn(line, message + "; write one blank after the colon and no tab");
        }
    }

    // cut: the line goes on past what the daemon reads of it.
    void check_nodes_line(std::string_view value, int line, bool cut) {
        if (value.size() < 2) {
            warn(line, "no node list after \"nodes:\": no node");
            return;
        }
        std::vector<expdeployd::node_entry> entries;
        expdeployd::walk_node_entries(value, [&](const expdeployd::node_entry& entry) { entries.push_back(entry); });
        // The first two characters after the colon go whatever they are. From "nodes: x1@h1]" the
        // blank and the x are lost and the first entry starts at "1@h1", so the message quotes
        // that entry as it was read.
        if (value[0] != ' ' || value[1] != '[') {
            std::string message = "\"nodes:\" is not followed by a blank and \"[\": the daemon drops the first two "
                                  "characters, " + quoted(value.substr(0, 2)) + ", whatever they are";
            if (!entries.empty() && !entries.front().host.empty())
                message += ", so the first entry is read as the line " + quoted(entries.front().config_line) +
                           " on host " + quoted(entries.front().host);
            warn(line, std::move(message));
        }
        const expdeployd::node_list list = expdeployd::cut_node_list(value);
        if (list.after && !trim(*list.after).empty())
            warn(line, "the text after \"]\", " + quoted(*list.after) + ", is ignored");
        // What became of an entry that the cut split is told with the cut.
        if (cut && !entries.empty()) entries.pop_back();
        for (const expdeployd::node_entry& entry : entries) check_entry(entry, line);
    }

    // One entry of a node list, as the reader cut it.
    void check_entry(const expdeployd::node_entry& entry, int line) {
        // Tested before the missing host alone, which would otherwise report this entry by quoting
        // an empty text.
        if (entry.host.empty() && entry.text.empty()) {
            warn(line, "an empty node entry, a lone blank between commas, is left out");
            return;
        }
        if (entry.host.empty()) {
            warn(line, "node entry " + quoted(entry.text) +
                           " is left out: an entry is a configuration line, \"@\" and a host");
            return;
        }
        const std::string config_line(entry.config_line);
        const std::string host(entry.host);
        // When the two parts joined by "@" do not give the entry back, the reader has dropped
        // something on the way, and the message shows what the node will really get.
        if (config_line + "@" + host != entry.text)
            warn(line, "node entry " + quoted(entry.text) + " is read as the line " + quoted(config_line) +
                           " on host " + quoted(host));
        // The tab is tested first, so that a line beginning with one gets a single warning and not
        // a second one about its leading blank.
        if (config_line.find('\t') != std::string::npos)
            warn(line, "the configuration line " + quoted(config_line) + " of host " + quoted(host) +
                           " holds a tab, which the daemon keeps in the line");
        else if (is_blank(config_line.front()))
            warn(line, "the configuration line " + quoted(config_line) + " of host " + quoted(host) +
                           " begins with a blank");
        const auto [known, fresh] = entries_.try_emplace({host, config_line}, line);
        if (!fresh)
            warn(line, "the line " + quoted(config_line) + " is given again for host " + quoted(host) +
                           " (first on line " + std::to_string(known->second) +
                           "): the node gets it twice");
    }

    void check_repeats() {
        for (const auto& [known, lines] : key_lines_) {
            if (lines.size() < 2) continue;
            const std::string key(known->name);
            for (std::size_t i = 1; i < lines.size(); ++i) {
                const std::string first = " (first on line " + std::to_string(lines.front()) + ")";
                if (known->kind == key_kind::nodes) {
                    add(lines[i], severity::note,
                        "nodes is given again" + first + ": nodes lines add up to one list");
                    continue;
                }
                const std::string winner = stored(*known);
                const std::string where = lines[i] == lines.back()
                                              ? std::string("this later value wins")
                                              : "the value on line " + std::to_string(lines.back()) + " wins";
                warn(lines[i], "repeated key \"" + key + "\"" + first + ": " + where + ", " + key + " is " +
                                   winner);
            }
        }
    }

    // The line of the last value given for the key, or 0.
    int last_line(std::string_view name) const {
        // A key that was not given has no entry and yields 0, which places the message at the
        // whole file.
        const auto found = key_lines_.find(find_key(name));
        return found == key_lines_.end() ? 0 : found->second.back();
    }

    void check_exp_id() {
        if (!record_->exp_id) return;
        // Takes off the character after the colon, then white space and one sign, so " +12" is
        // left as "12" and passes in silence. If anything but digits remains, the number in the
        // record covers only a part of the text or none of it, and the user is shown which number
        // it is.
        std::string_view text = key_values_[find_key("exp_id")];
        if (!text.empty()) text.remove_prefix(1);
        std::string_view number = trim(text, " \t\n\v\f\r");
        if (!number.empty() && (number.front() == '+' || number.front() == '-')) number.remove_prefix(1);
        if (!only_digits(number))
            warn(last_line("exp_id"),
                 "exp_id " + quoted(text) + " is read as " + std::to_string(*record_->exp_id));
    }

    void check_date() {
        if (!record_->date) return;
        const int line = last_line("date");
        std::vector<diagnostic> notes = explain_date(*record_->date, line, options_.now);
        // Settled before the loop below, which moves the notes away.
        const bool misread = std::any_of(notes.begin(), notes.end(),
                                         [](const diagnostic& d) { return d.level == severity::error; });
        for (diagnostic& note : notes) add(std::move(note));
        // A misread date says already when the daemon starts it; a started
        // description has had its start.
        if (misread || options_.past_allowed || result_.entry_name.ends_with(expdeployd::STARTED_SUFFIX)) return;
        if (auto passed = passed_start(expdeployd::start_time(*record_->date), line, options_.now))
            add(std::move(*passed));
    }

    void check_time() {
        if (!record_->time) return;
        const std::string& time = *record_->time;
        const auto seconds = expdeployd::parse_duration(time);
        if (!seconds) return;  // refused, reported with the refusals
        const int line = last_line("time");
        // A carriage return at the end is left out of this test, as the note on line ends already
        // tells of it.
        const std::string_view plain = trim(time, "\r");
        const std::size_t colon = plain.find(':');
        // Simple means digits, one colon and digits. "01:75" passes that test, but its 75 minutes
        // are 60 or more, so the message gives the sum, 2 hours and 15 minutes; any other form
        // that could be read is shown with the length made of it.
        const bool simple = colon != std::string_view::npos && only_digits(plain.substr(0, colon)) &&
                            only_digits(plain.substr(colon + 1));
        if (!simple)
            warn(line, "time " + quoted(time) + " is read as " + duration_text(*seconds));
        else if (expdeployd::parse_int32(plain.substr(colon + 1)).value_or(0) >= 60)
            warn(line, "the minutes of time " + quoted(time) + " are 60 or more and add up: " +
                           duration_text(*seconds));
        // The playbook is told this length, but the daemon books no less
        // than nothing: the run is ended once the grace after its start is up.
        if (*seconds <= 0)
            add(line, severity::error,
                "the experiment lasts " + expdeployd::counted(*seconds, "second", "seconds") +
                    ": the daemon ends its run once the grace after its start is up; give a time of at "
                    "least 00:01");
    }

    void check_arch() {
        if (!record_->arch || *record_->arch == "arm") return;
        const std::string& arch = *record_->arch;
        // A tab or a line end kept in the value is told where it is found.
        if (arch.find('\t') != std::string::npos || (crlf_lines_ > 0 && arch == "arm\r")) return;
        // Only a near miss is told, such as "ARM" or "arm" with white space around it. Any other
        // value passes without a word.
        if (lower(trim(arch)) != "arm") return;
        warn(last_line("arch"), "arch is " + quoted(arch) + ", not exactly \"arm\": the program will not be compiled");
    }

    void check_entry_name() {
        const std::string& name = result_.entry_name;
        // Has to return before the tests below: this name holds the suffix too and would be
        // reported as one the daemon never reads.
        if (name.ends_with(expdeployd::STARTED_SUFFIX)) {
            add(0, severity::note, "already started: the daemon deployed it and gave it this name; it does not "
                                   "read it again");
            return;
        }
        // Only a warning, and name_refused_ stays as it is: result_.refused does not tell of a
        // skipped editor file.
        if (expdeployd::is_editor_file(name))
            warn(0, "the name " + quoted(name) + " is one editors leave behind: the daemon skips a file so named");
        // The suffix counts here wherever it stands in the name, since a name that ends with it
        // has returned above. Both faults can hold at once, and then both are told.
        name_refused_ = name.find(expdeployd::STARTED_SUFFIX) != std::string::npos ||
                        name.size() > expdeployd::MAX_DESCRIPTION_NAME;
        if (name.find(expdeployd::STARTED_SUFFIX) != std::string::npos)
            add(0, severity::error, "the name " + quoted(name) + " holds \"" +
                                        std::string(expdeployd::STARTED_SUFFIX) +
                                        "\": the daemon never reads a file so named");
        if (name.size() > expdeployd::MAX_DESCRIPTION_NAME)
            add(0, severity::error, "the daemon refuses it: its name is " + std::to_string(name.size()) +
                                        " bytes long, more than " +
                                        std::to_string(expdeployd::MAX_DESCRIPTION_NAME) +
                                        ", so it could not be marked started");
    }

    // Missing keys concern the whole file; every other refusal is reported at
    // the line from which on it held.
    void report_refusals() {
        std::map<refusal_id, std::size_t> used;
        for (expdeployd::refusal& refusal : expdeployd::find_refusals(*record_, options_.own)) {
            const bool whole_file = refusal.kind == expdeployd::refusal_kind::missing_keys;
            const std::string message = "the daemon refuses it: " + expdeployd::escape_unprintable(refusal.message);
            const refusal_id id = id_of(std::move(refusal));
            const std::vector<int>& lines = reason_lines_[id];
            const std::size_t copy = used[id]++;
            add(whole_file || copy >= lines.size() ? 0 : lines[copy], severity::error, message);
        }
    }

    // Needs the whole file to have been read: the checks use the last value of a key and the set
    // of keys given. Sorting has to stay last, as a diagnostic added after it would be out of
    // place.
    void finish() {
        check_repeats();
        check_exp_id();
        check_date();
        check_time();
        check_arch();
        if (record_->node_count == 0)
            warn(last_line("nodes"), "no node: the experiment is deployed to no node at all");
        for (const auto& [key, line] : unknown_keys_) check_unknown_key(key, line);
        if (crlf_lines_ > 0) add(line_ends_note(crlf_lines_, lines_, *record_, options_.path));
        check_entry_name();
        report_refusals();
        sort_diagnostics();
    }

    void sort_diagnostics() {
        std::stable_sort(result_.diagnostics.begin(), result_.diagnostics.end(),
                         [](const diagnostic& a, const diagnostic& b) { return a.line < b.line; });
    }

    check_options options_;
    exp_ptr record_ = expdeployd::new_exp();
    check_result result_;
    bool name_refused_ = false;  // the daemon passes over a file so named
    int lines_ = 0;
    int crlf_lines_ = 0;  // lines that end with a carriage return and a line feed
    std::vector<std::pair<std::string, int>> unknown_keys_;  // as written, and the line
    // Keyed by the entries of the table of keys, in its order.
    std::map<const description_key*, std::vector<int>> key_lines_;
    std::map<const description_key*, std::string> key_values_;  // the last value given for each key
    std::map<std::pair<std::string, std::string>, int> entries_;  // (host, line) → first line
    // One line for each equal copy of a refusal, in ascending order, because track_refusals
    // appends in file order and shortens from the end.
    std::map<refusal_id, std::vector<int>> reason_lines_;
};

}  // namespace

// Makes a new checker for each description, so nothing noted for one file reaches the next.
check_result check_description(std::string_view entry_name, std::string_view bytes, const check_options& options) {
    return checker(entry_name, options).run(bytes);
}

// Not the same question as result.refused: a key with a blank before its colon is an error here,
// though the daemon merely ignores that line.
bool has_error(const check_result& result) {
    return std::any_of(result.diagnostics.begin(), result.diagnostics.end(),
                       [](const diagnostic& d) { return d.level == severity::error; });
}

}  // namespace expcheck
