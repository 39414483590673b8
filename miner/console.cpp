#include "miner/console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>

namespace {

std::atomic<ConsoleMode> g_mode{ConsoleMode::Plain};
std::mutex g_console_mu;
bool g_live_showing = false;  // under g_console_mu: the cursor stands at the end of the live line
bool g_closed = false;        // under g_console_mu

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

void write_message(std::string text, bool stamp_on_terminal) {
  const ConsoleMode mode = g_mode.load();
  std::lock_guard<std::mutex> lock(g_console_mu);
  if (g_closed) return;
  if (mode == ConsoleMode::Plain) {
    write_out(text);
    return;
  }
  cut(text);
  const bool stamp = mode == ConsoleMode::Log || stamp_on_terminal;
  const std::string stamp_text = stamp ? console_timestamp() + " " : std::string();
  std::string out;
  std::string_view rest(text);
  if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  if (g_live_showing) {
    out += '\n';
    g_live_showing = false;
  }
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!line.empty()) {
      out += stamp_text;
      out += line;
      out += '\n';
    } else if (mode == ConsoleMode::Terminal) {
      out += '\n';  // a blank line the text asks for; a log has none
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  write_out(out);
}

}  // namespace

void set_console_mode(ConsoleMode mode) { g_mode.store(mode); }
ConsoleMode console_mode() { return g_mode.load(); }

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
  write_out(text);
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
