/*
 * Builds a closing note and, on Windows, shows it and waits for a key if no other process shares
 * the console. hold_own_console_window checks console_window_is_own first, gets the names from
 * program_location, has own_console_note word them and writes the result straight to the console.
 * The note builder compiles on every platform, while the other two are stubs outside Windows.
 */
#include "platform/console_window.h"

#include "platform/utf16.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <vector>
#endif

std::string own_console_note(const std::string& program, const std::string& folder, bool explain) {
  std::string note;
  if (explain) {
    note += "\n" + program + " is a command-line program: it runs in a terminal window, with options, not by a "
            "double-click.\n"
            "To run it:\n"
            "  1. Open a terminal in its folder: in Explorer, go to\n"
            "       " + folder + "\n"
            "     type cmd in the address bar and press Enter (or right-click in the folder and choose\n"
            "     \"Open in Terminal\").\n"
            "  2. Type  " + program + " --help  and press Enter to see what it can do.\n"
            "README-windows.txt in the same folder explains the first run step by step.\n";
  }
  note += "\nPress any key to close this window.\n";
  return note;
}

#ifdef _WIN32

namespace {

// This program's file name and folder, from the path Windows started it from.
void program_location(std::string& program, std::string& folder) {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    // A path that does not fit is cut and n equals the buffer size, so only n below the size
    // proves it whole. The buffer doubles from 260 until it reaches 33280, where the search gives
    // up.
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // On failure the arguments stay untouched, so the caller's stand-by words appear in the note.
    if (n == 0) return;
    if (n < path.size()) {
      const std::wstring full(path.data(), n);
      const size_t slash = full.find_last_of(L"\\/");
      program = narrow(slash == std::wstring::npos ? full : full.substr(slash + 1));
      folder = narrow(slash == std::wstring::npos ? std::wstring(L".") : full.substr(0, slash));
      return;
    }
    if (path.size() >= 32768) return;  // longer than any Windows path
    path.resize(path.size() * 2);
  }
}

}  // namespace

bool console_window_is_own() {
  DWORD processes[2];
  // The call returns the full count even when two slots are too few, and 0 on failure, so only a
  // sole process gives true.
  return GetConsoleProcessList(processes, 2) == 1;
}

void hold_own_console_window(bool explain) {
  if (!console_window_is_own()) return;
  // The note bypasses stdio, so buffered output must go out first or it would appear after the
  // note.
  std::fflush(stdout);
  std::fflush(stderr);
  std::string program = "this program", folder = "its folder";
  program_location(program, folder);
  // Written to the console itself, in UTF-16: the folder's name may have any
  // letters, whatever the console's code page.
  const std::wstring note = widen(own_console_note(program, folder, explain));
  // CONOUT$ and CONIN$ reach the console even when the standard streams are redirected.
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (out != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteConsoleW(out, note.data(), static_cast<DWORD>(note.size()), &written, nullptr);
  }
  if (in != INVALID_HANDLE_VALUE) {
    // Only a key pressed from now on counts; keys let go, mouse and focus
    // events do not close the window.
    FlushConsoleInputBuffer(in);
    for (;;) {
      INPUT_RECORD record;
      DWORD read = 0;
      // A failed read ends the wait instead of looping forever.
      if (!ReadConsoleInputW(in, &record, 1, &read) || read == 0) break;
      if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) break;
    }
    CloseHandle(in);
  }
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
}

#else

bool console_window_is_own() { return false; }

void hold_own_console_window(bool) {}

#endif
