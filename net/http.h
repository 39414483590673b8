// JSON over HTTPS: one fresh libcurl handle per request, the built-in trust
// anchors, an overall time limit and an 8 MiB answer cap.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

inline constexpr size_t HTTP_MAX_ANSWER_BYTES = 8388608;

nlohmann::json http_get_json(const std::string& url, long timeout_seconds);
nlohmann::json http_post_json(const std::string& url, const nlohmann::json& body,
                              long timeout_seconds);
