// Text that a node chose, made safe to print on the user's console.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Bytes of a node's text that reach the console at most; a reason, a body or
// a peer URL is cut after this many and the cut is noted. An answer can carry
// megabytes, and every share or poll could print one.
inline constexpr size_t CONSOLE_TEXT_MAX_BYTES = 256;

// Copies at most CONSOLE_TEXT_MAX_BYTES of the text (cut before a UTF-8
// character that would not fit), followed by "... (N more bytes)" when it was
// longer, with every byte that could act on the terminal written as a visible
// \xNN escape: the C0 controls and DEL; the C1 controls, in their UTF-8 form
// (0xC2 0x80 to 0xC2 0x9F) and as lone bytes 0x80 to 0x9F outside any UTF-8
// character (an 8-bit terminal reads 0x9B as the start of an escape sequence);
// and the bidirectional marks and overrides (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), which could make the text read differently from
// what it is. A node's reason, peer URL or source name could otherwise carry
// terminal escape sequences, or a carriage return that overwrites the line it
// appears on. Every other byte, UTF-8 text included, is kept as it is, so
// ordinary text prints unchanged.
std::string console_text(std::string_view text);

// A node URL as it may be shown or served: a password in its user part
// ("https://alice:secret@host") is replaced by "***", so that it reaches no
// console, log or monitoring answer. Everything else is kept as given.
std::string without_password(std::string_view url);

// A node URL for the console: without its password, then made safe to print.
inline std::string node_text(std::string_view url) { return console_text(without_password(url)); }
