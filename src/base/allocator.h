// How the C library's allocator treats the buffers of a process that streams
// messages of a few megabytes.
#pragma once

#include <cstddef>

namespace vexo {

// Every chunk of a transfer passes through buffers of a few megabytes (gRPC's
// read and TLS buffers, the file's bytes) that are freed as soon as the chunk
// is written or sent. By default the allocator gives much of that memory
// back to the kernel: it maps large blocks on their own, lets every thread
// that allocates grow an arena of its own, and trims each heap's free top.
// The next chunk's buffers are then fresh pages, and every page faults on
// its first touch. On a virtual machine a fault can cost over ten
// microseconds, which makes a 4 MB chunk several milliseconds slower: more
// than its trip over loopback takes.
//
// After this call, blocks below kHeapBlockLimit come from the heap, all
// threads share one arena, and up to `kept_free_bytes` of freed memory stays
// at the top of the heap for reuse. Resident memory can then stay at its
// peak for a while after a transfer, never above it by more than that.
// Call it first thing in main, before any thread starts. Does nothing where
// the C library has no such settings (macOS).
void KeepStreamingBuffersForReuse(size_t kept_free_bytes);

// The largest threshold the allocator accepts on 64-bit systems.
inline constexpr size_t kHeapBlockLimit = size_t{32} << 20;

}  // namespace vexo
