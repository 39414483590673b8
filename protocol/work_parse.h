// A node's "/work" answer read into a Work, and the integers nodes write as
// numbers or as decimal text.
#pragma once

#include "protocol/work.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// True when the answer offers work and `work` is filled; false, with `work`
// untouched, when it offers none. Throws the JSON library's errors (or the
// integer parser's) for a malformed answer; members read before the failure
// stay written.
bool parse_work(const nlohmann::json& answer, Work& work, const std::string& own_address);

// An integer given as a JSON number or a decimal string.
int64_t get_int_flexible(const nlohmann::json& object, const std::string& key);
