// The trust anchors handed to every TLS connection. The miner embeds a snapshot
// of the public root certificates; test programs link a bundle of their own.
#pragma once

#include <string_view>

std::string_view ca_bundle_pem();
