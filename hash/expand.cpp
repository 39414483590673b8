/*
 * Gives the expansion template one out-of-line portable instance, which the kernel admission check
 * compares against.
 */
#include "hash/expand.h"

namespace velquor {

void expand(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len) {
  expand_with<PortableBlake2b>(in, in_len, out, out_len);
}

}  // namespace velquor
