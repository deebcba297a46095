// What another process costs, as the operating system accounts it: its
// resident memory and the CPU time it has used. Linux reads /proc; elsewhere
// (macOS) ps answers, with coarser figures.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace vexo::bench {

// Resident set size of `pid` in bytes. Throws std::runtime_error when it
// cannot be read (the process is gone).
uint64_t ProcessResidentBytes(pid_t pid);

// The largest resident set size `pid` has had, in bytes. Linux only (ps has
// no such figure); throws std::runtime_error elsewhere or when the process
// is gone.
uint64_t ProcessPeakResidentBytes(pid_t pid);

// User plus system CPU seconds `pid` has used since it started, its ended
// threads included. Throws std::runtime_error when it cannot be read.
double ProcessCpuSeconds(pid_t pid);

// The CPU time the machine's virtual processors have waited for the host
// (steal), all of them together, in seconds since boot; negative where the
// system does not tell (macOS, or a kernel without the figure).
double MachineStealSeconds();

}  // namespace vexo::bench
