/*
 * Returns a valid verdict with empty hash_hex, so advance_locked derives the tip.
 */
#include "tools/velquor-testnode/share_check.h"

namespace testnode {

Verdict accept_every_share(const nlohmann::json&, const nlohmann::json&) {
  Verdict verdict;
  verdict.valid = true;
  return verdict;
}

}  // namespace testnode
