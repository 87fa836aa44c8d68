/*
 * Holds the whole help text as one constant, with no formatting step, so every number, path and
 * option in it is typed by hand and has to be kept in step with the code it describes.
 */
#include "expcheck/check.hpp"

namespace expcheck {

// The view points at a string literal, which lives as long as the program, so callers may keep it
// and have nothing to free.
std::string_view help_text() {
    // In a raw literal the backslashes in "arm\r" and \xNN reach the reader as typed, and the line
    // breaks and column spacing are output too. The text starts right after the opening bracket,
    // so no blank line comes first, and it must not contain a closing bracket directly followed by
    // a double quote, which would end the literal. The sample's figures belong together: a time of
    // 01:30 is 1 * 3600 + 30 * 60 = 5400 seconds, and its three nodes entries name two hosts. The
    // 1023 bytes are typed out here, whereas cut_line_note takes its limit from
    // line_splitter::max_line.
    return R"(usage: expcheck [-q] [--strict] [--past] [--drop-dir DIR | --no-queue] FILE...
       expcheck --submit [--past] [--drop-dir DIR] FILE

Reads each experiment description exactly as expdeployd will, and says what
the daemon will do with it, before you drop it into toflash/.

A description is a text file of "key: value" lines, one blank after the colon:
  exp_id: 12                      the id; names the node directory exp_12
  name: blink test                shown when the experiment starts
  date: 2024-03-01T14:30          start, YYYY-MM-DDTHH:MM, local STANDARD time
  time: 01:30                     duration, hours:minutes
  arch: arm                       exactly "arm": the daemon compiles the program
  file: blink.c                   source handed to the arm_compiler container
  dir: blink                      directory under /home/lorvan/vantle/files/
  nodes: [led@node1, button@node1, led@node2]
                                  line@host entries; node1 gets "led" and
                                  "button" in its config_experimentation.txt
This example starts at 14:30 on 1 March 2024, runs 5400 seconds, and is
compiled only when /home/lorvan/vantle/files/blink/out.bin is missing then.

Errors where the daemon would not do as written: a date it reads only in part
(2024-03-01 14:30, 01/03/2024), a start that has passed, a line over 1023
bytes, a misspelt key (ndoes), a byte order mark, a host not in the node list.
Warnings for traps that silently change an experiment:
  name:blink     the first character after the colon is always dropped: "link"
  tabs, CRLF     kept in values: arch "arm\r" is not compiled
  dates          a date in summer time starts one hour later by the clock
  nodes          entries without a line, "@" and a host are left out

Output: diagnostics on standard error, as editors and CI read them,
  FILE:LINE: error: ...    the daemon refuses it, or will not do as written
  FILE:LINE: warning: ...  accepted, but probably not what you meant
  FILE: error: ...         about the whole file (no line)
then, on standard output, the record as the daemon holds it (control bytes
written \xNN), the start in local time, the duration, the nodes with the
lines they come from, and whether it compiles. Check the file under the name
it will have in toflash/: the name counts.

  -q, --quiet      diagnostics only, no report    -h, --help / -V, --version
  --strict         warnings count as errors, but not a suspect node's
  --past           a start that has passed is no error
  --drop-dir DIR   compare with the queue there and with what runs, or not
  --no-queue       at all: the same host at the same time, or its id, errs
  --state-dir DIR  --run-dir DIR  --nodes-file FILE: the daemon's record, its
                   run folder and the bed's node list (the daemon's own)
  --submit FILE    check strictly, then place a copy, readable by all, in the
                   drop folder whole (never over a file or its .started name)

Exit status: 0 no file has an error, 1 a file has one, 2 a file cannot be read
(not a regular file, ...) or the command line is wrong.
)";
}

}  // namespace expcheck
