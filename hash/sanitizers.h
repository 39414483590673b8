// Which sanitizer this translation unit is built under, and the marks the
// ThreadSanitizer build puts where its uninstrumented kernels read and write
// the caller's memory.
//
// GCC says which sanitizer through __SANITIZE_*__ (GCC before 14 has no
// __has_feature), clang through __has_feature.
#ifndef VELQUOR_HASH_SANITIZERS_H
#define VELQUOR_HASH_SANITIZERS_H

#include <stddef.h>
#include <stdint.h>

#if defined(__has_feature)
#define VELQUOR_HAS_FEATURE(name) __has_feature(name)
#else
#define VELQUOR_HAS_FEATURE(name) 0
#endif

#if defined(__SANITIZE_THREAD__) || VELQUOR_HAS_FEATURE(thread_sanitizer)
#define VELQUOR_THREAD_SANITIZER 1
#else
#define VELQUOR_THREAD_SANITIZER 0
#endif

#if defined(__SANITIZE_ADDRESS__) || VELQUOR_HAS_FEATURE(address_sanitizer)
#define VELQUOR_ADDRESS_SANITIZER 1
#else
#define VELQUOR_ADDRESS_SANITIZER 0
#endif

namespace velquor {

// In the ThreadSanitizer build the kernels and the batch machine are not
// instrumented (hash/CMakeLists.txt): these accesses of the first and last
// byte of a buffer stand for theirs, so that a buffer handed between threads
// without ordering is still reported. Elsewhere they compile to nothing.
inline void sanitizer_saw_read(const uint8_t* p, size_t len) {
#if VELQUOR_THREAD_SANITIZER
  const volatile uint8_t* seen = p;
  if (len != 0) {
    (void)seen[0];
    (void)seen[len - 1];
  }
#else
  (void)p;
  (void)len;
#endif
}

// The same for a write: both bytes rewritten with their own values.
inline void sanitizer_saw_write(uint8_t* p, size_t len) {
#if VELQUOR_THREAD_SANITIZER
  volatile uint8_t* seen = p;
  if (len != 0) {
    seen[0] = seen[0];
    seen[len - 1] = seen[len - 1];
  }
#else
  (void)p;
  (void)len;
#endif
}

}  // namespace velquor

#endif
