// The C library's allocator: fixed thresholds, what it holds freed, and handing
// that back to the kernel.
//
// Under AddressSanitizer every block comes from the sanitizer's allocator and the
// C library's is never set up; asking it then sets it up lazily, from whichever
// threads ask first, racing each other. There these do nothing.
#pragma once

#include <cstddef>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#define QV_GLIBC_ALLOCATOR 1
#include <malloc.h>
#endif

namespace quorvelin::lib::allocator {

/// glibc raises its mmap and trim thresholds after each large block freed (up to
/// 32 MiB and twice that), after which big answers come from the heaps and the
/// top of every thread's arena keeps up to 64 MiB. Fixed thresholds keep large
/// blocks mapped (unmapped when freed) and heaps trimmed; set once per process.
/// glibc also gives threads that meet at the allocator arenas of their own, up to
/// eight per core; a burst of agents' calls on fifty workers left some seventy,
/// each keeping freed memory that a few live blocks pin, which no trim gives
/// back (after a 40 s run: 21 MiB anonymous against 17 MiB with two arenas).
/// Two cost a fifth of the calls answered per second under that load, waiting
/// on the allocator's locks; four keep what is freed in few places without that.
inline void fix_thresholds() {
#ifdef QV_GLIBC_ALLOCATOR
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    mallopt(M_ARENA_MAX, 4);
    return true;
  }();
  (void)done;
#endif
}

/// Bytes freed but still held by the allocator, across every arena.
inline std::size_t held_free_bytes() {
#ifdef QV_GLIBC_ALLOCATOR
  return mallinfo2().fordblks;
#else
  return 0;
#endif
}

/// Hands freed pages of every arena back to the kernel.
inline void give_back() {
#ifdef QV_GLIBC_ALLOCATOR
  ::malloc_trim(0);
#endif
}

}  // namespace quorvelin::lib::allocator
