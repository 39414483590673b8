#include "miner/console.h"

#include "miner/help_text.h"
#include "miner/live_line.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>
#include <algorithm>

namespace {

std::atomic<ConsoleMode> g_mode{ConsoleMode::Plain};
std::mutex g_console_mu;
bool g_live_showing = false;  // under g_console_mu: the cursor stands at the end of the live line
bool g_closed = false;        // under g_console_mu
std::atomic<size_t> g_width{0};  // 0: not a terminal, nothing is folded
std::atomic<bool> g_journal_out{false};
std::atomic<bool> g_journal_err{false};

// One line in the terminal mode: folded at its blanks when it would reach the
// last column, the rest indented under the text after the stamp.
void append_row(std::string& out, const std::string& stamp, std::string_view line) {
  const size_t width = g_width.load();
  const size_t room = width > 1 ? width - 1 : 1;
  std::string row = stamp;
  row += line;
  if (width == 0 || text_columns(row) <= room) {
    out += row;
    out += '\n';
    return;
  }
  size_t lead = 0;
  while (lead < line.size() && line[lead] == ' ') ++lead;
  const std::string first = stamp + std::string(line.substr(0, lead));
  const std::string indent(std::min(first.size() + 2, room / 2), ' ');
  out += fold_words(line.substr(lead), room, first, indent);
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

// Cuts at a character boundary, never inside a UTF-8 sequence.
void cut(std::string& text) {
  if (text.size() <= CONSOLE_MAX_MESSAGE_BYTES) return;
  size_t end = CONSOLE_MAX_MESSAGE_BYTES;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  const bool ended_line = text.back() == '\n';
  text.resize(end);
  text += "...";
  if (ended_line) text += '\n';
}

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void write_message(std::string text, bool stamp_on_terminal, bool to_err = false, const char* priority = "<6>") {
  const ConsoleMode mode = g_mode.load();
  std::lock_guard<std::mutex> lock(g_console_mu);
  if (g_closed) return;
  if (mode == ConsoleMode::Plain) {
    if (to_err) {
      std::fflush(stdout);
      write_err(text);
    } else {
      write_out(text);
    }
    return;
  }
  cut(text);
  const bool stamp = mode == ConsoleMode::Log || stamp_on_terminal;
  const bool journal = mode == ConsoleMode::Log && (to_err ? g_journal_err.load() : g_journal_out.load());
  const std::string stamp_text = journal ? std::string(priority)
                                 : stamp ? console_timestamp() + " "
                                         : std::string();
  std::string out;
  std::string_view rest(text);
  if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  if (g_live_showing) {
    if (to_err) write_out("\n");
    else out += '\n';
    g_live_showing = false;
  }
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!line.empty()) {
      if (mode == ConsoleMode::Terminal) {
        append_row(out, stamp_text, line);
      } else {
        out += stamp_text;
        out += line;
        out += '\n';
      }
    } else if (mode == ConsoleMode::Terminal) {
      out += '\n';  // a blank line the text asks for; a log has none
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (to_err) {
    std::fflush(stdout);
    write_err(out);
  } else {
    write_out(out);
  }
}

}  // namespace

void set_console_mode(ConsoleMode mode) { g_mode.store(mode); }
ConsoleMode console_mode() { return g_mode.load(); }

void set_console_width(size_t columns) {
  g_width.store(columns == 0 ? 0 : columns < 20 ? 20 : columns > 1000 ? 1000 : columns);
}
size_t console_width() { return g_width.load(); }

void set_console_journal(bool out, bool err) {
  g_journal_out.store(out);
  g_journal_err.store(err);
}

void console_problem_printf(ConsoleLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  write_message(std::move(text), true, true, level == ConsoleLevel::Error ? "<3>" : "<4>");
}

void console_startup_problem_printf(ConsoleLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  write_message(std::move(text), false, true, level == ConsoleLevel::Error ? "<3>" : "<4>");
}

void console_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  write_message(std::move(text), true);
}

void console_startup_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  write_message(std::move(text), false);
}

void console_live_printf(const char* format, ...) {
  const ConsoleMode mode = g_mode.load();
  if (mode == ConsoleMode::Log) return;
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_console_mu);
  if (g_closed) return;
  // The rest of the row is cleared: a shorter line leaves nothing behind.
  write_out(mode == ConsoleMode::Terminal ? text + "\x1b[K" : text);
  g_live_showing = mode == ConsoleMode::Terminal;
}

void console_leave_live_line() {
  std::lock_guard<std::mutex> lock(g_console_mu);
  if (g_live_showing) write_out("\n");
  g_live_showing = false;
}

void console_close() {
  std::lock_guard<std::mutex> lock(g_console_mu);
  std::fflush(stdout);
  g_closed = true;
}

std::string console_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}
