// Text that a node chose, made safe to print on the user's console.
#pragma once

#include <string>
#include <string_view>

// Copies the text with every control character written as a visible \xNN
// escape: the C0 controls and DEL, and the C1 controls in their UTF-8 form
// (0xC2 0x80 to 0xC2 0x9F). A node's reason, peer URL or source name could
// otherwise carry terminal escape sequences, or a carriage return that
// overwrites the line it appears on. Every other byte, UTF-8 text included,
// is kept as it is, so ordinary text prints unchanged.
std::string console_text(std::string_view text);
