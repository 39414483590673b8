// Built when the hash and payload libraries are not part of the configuration.
#include "tools/velquor-testnode/share_check.h"

namespace testnode {

bool share_verification_built() { return false; }
ShareVerifier make_share_verifier() { return accept_every_share; }

}  // namespace testnode
