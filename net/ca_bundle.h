// The snapshot of the public root certificates that the miner embeds
// (net/ca_bundle.pem, built into velquor_ca_bundle) and hands to the
// transport at start-up (set_trust_anchors, net/http.h).
#pragma once

#include <string_view>

std::string_view embedded_ca_bundle_pem();
