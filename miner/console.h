// The miner's standard output while it runs. Every message goes through here,
// so that one place decides how it looks:
// - plain: written exactly as given (the default; what tests of single pieces see);
// - terminal: a live status line rewritten in place, with the messages,
//   each line stamped with the local time, scrolling above it;
// - log: no live line, every line stamped, no blank lines: for a file or a
//   service manager. Under systemd's journal (standard output or error is
//   the stream JOURNAL_STREAM names) the journal stamps the lines itself:
//   they carry its priority prefix instead ("<6>" information, "<4>"
//   warnings, "<3>" errors).
// In the terminal mode no row is wider than the terminal: the live line is
// cut to fit by its writer and cleared to the end of the row, and on a real
// terminal a longer message line is folded at its blanks.
// Messages follow the rule that a text written while mining begins with a
// line feed to leave the live line; the terminal and log modes take that line
// feed as "start on a fresh line" instead of printing an empty one. Safe to
// call from any thread.
#pragma once

#include <cstddef>
#include <string>

enum class ConsoleMode { Plain, Terminal, Log };

void set_console_mode(ConsoleMode mode);
ConsoleMode console_mode();

// The width in columns of the terminal standard output is, which message
// lines are folded to in the terminal mode; 0 (the default) when it is not
// a terminal: through a pipe nothing wraps, and lines stay whole.
void set_console_width(size_t columns);
size_t console_width();

// Which of standard output and error go to the journal (log mode only).
void set_console_journal(bool out, bool err);

// Columns a stamp takes ("2026-12-20 14:03:52 "), for writers that fit a
// message to the width themselves.
inline constexpr size_t CONSOLE_STAMP_COLUMNS = 20;

enum class ConsoleLevel { Warning, Error };
// A warning or an error on standard error, leaving the live line first:
// written as given in the plain mode, stamped in the terminal and log modes
// like every other line, with its priority under the journal.
void console_problem_printf(ConsoleLevel level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// The same for a problem of start-up, before mining: stamped in log mode
// only, like the start-up lines.
void console_startup_problem_printf(ConsoleLevel level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// An event message (work, shares, node trouble, keys): stamped in the
// terminal and log modes.
void console_printf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// A start-up line (banner, wallet, nodes): stamped in log mode only.
void console_startup_printf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// The live status line, beginning with a carriage return and without a line
// feed: written in the plain and terminal modes, dropped in log mode.
void console_live_printf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Leaves the live line (a line feed after it, when it is showing), so that
// what follows on either stream starts on a line of its own.
void console_leave_live_line();
// Nothing is written after this (the run's summary was the last word).
void console_close();

// The local time as "2026-12-20 14:03:52".
std::string console_timestamp();

// A message is cut to this many bytes in the terminal and log modes: a
// node's text can be megabytes long.
inline constexpr size_t CONSOLE_MAX_MESSAGE_BYTES = 2000;
