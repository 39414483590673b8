// Parsing JSON text that comes from outside (a node's answer, a wallet file)
// with a bound on nesting. Shared by the wallet and the node client.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

// Far deeper than any node answer or wallet file; each level of a parsed tree
// costs about a hundred bytes, so a text of brackets only cannot make the
// tree grow to many times its own size.
inline constexpr size_t MAX_JSON_DEPTH = 64;

// Parses the text strictly (errors as exceptions, no comments). Before the
// library builds anything, the text is scanned once: nesting deeper than
// MAX_JSON_DEPTH, and a NUL byte anywhere (the parser would take it for the end
// of the text and accept what follows it unread), are refused with the JSON
// library's parse_error naming the byte.
nlohmann::json parse_bounded_json(std::string_view text);
