// The node's "/work" answer: reading it into a Work, and the pool payout guard.
#pragma once

#include "net/work.h"

#include <nlohmann/json.hpp>

#include <string>

// GET base_url + "/work" (5 s). True when the node has work and `work` is filled;
// false, with `work` untouched, when it has none. Throws on transport failure
// and on a malformed answer.
bool fetch_work(const std::string& base_url, Work& work, const std::string& own_address);

// The parsing half of fetch_work, without the network.
bool parse_work(const nlohmann::json& answer, Work& work, const std::string& own_address);

// An integer given as a JSON number or a decimal string.
int64_t get_int_flexible(const nlohmann::json& object, const std::string& key);

// Whether work naming a pool payout address may be mined; pins the first one.
bool check_payee(const std::string& node, const Work& work, std::string& pinned_pool_address);
