// The console window a program was started in. Started from Explorer (a
// double-click or a shortcut), a console program gets a window of its own,
// which Windows closes the moment the program ends: any message vanishes
// with it. POSIX has no such window; there both calls do nothing.
#pragma once

#include <string>

// True when the console is this process's alone (GetConsoleProcessList
// counts one process: no shell started the program); always false on POSIX.
bool console_window_is_own();

// The note for a program started without a terminal: what it is, how to open
// a terminal in its folder and run it there. `program` is the file name
// ("velquor-miner.exe"), `folder` the folder it is in, both as Windows shows
// them. Without `explain` (the program was given arguments, say by a
// shortcut) only the closing line.
std::string own_console_note(const std::string& program, const std::string& folder, bool explain);

// When console_window_is_own(): writes own_console_note for this program on
// the console and waits for a key, so that the window stays until its text
// has been read. Call just before the program ends.
void hold_own_console_window(bool explain);
