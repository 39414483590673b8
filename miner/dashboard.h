// The dashboard page the API serves at GET /: one self-contained HTML file
// (miner/dashboard.html, embedded at build time) whose script polls
// /1/summary. Its Content-Security-Policy allows the page's own inline
// script and style, by their SHA-256, requests to its own origin, and
// nothing else: no other script, style, image, frame or form target.
#pragma once

#include <string>
#include <string_view>

// The page's bytes as built in (generated from miner/dashboard.html).
std::string_view embedded_dashboard_html();

struct DashboardPage {
  std::string html;
  std::string content_security_policy;
};

// The policy for a page: each <script> and <style> block (written without
// attributes) by the SHA-256 of its text. Throws std::runtime_error for a
// block that does not end.
std::string content_security_policy_for(std::string_view html);

// The built-in page and its policy.
DashboardPage make_dashboard_page();
