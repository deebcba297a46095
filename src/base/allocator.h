// How the C library's allocator treats the buffers of a process that streams
// messages of a few megabytes.
#pragma once

namespace vexo {

// Every chunk of a transfer passes through buffers of a few megabytes (the
// file's bytes, gRPC's read and TLS buffers) that are freed as soon as the
// chunk is sent or written. By default the allocator gives such memory back
// to the kernel when it is freed, so the next chunk's buffers are fresh pages
// again and every page faults on its first touch: about a millisecond of
// every 4 MB chunk, several on a virtual machine, and a transfer that waits
// for each chunk's answer pays it on both ends. After this call, blocks below
// kHeapBlockLimit come from the heap and up to kKeptFreeBytes of freed memory
// stays at the top of each heap for reuse. Resident memory still never
// exceeds the largest amount in use at once; it only stays there.
// `max_arenas` > 0 also caps the number of allocator arenas (each thread that
// allocates otherwise may get one, each keeping its own freed memory).
// Call it first thing in main. Does nothing where the C library has no such
// settings (macOS).
void KeepStreamingBuffersForReuse(int max_arenas = 0);

inline constexpr long kHeapBlockLimit = 16L << 20;
inline constexpr long kKeptFreeBytes = 32L << 20;

}  // namespace vexo
