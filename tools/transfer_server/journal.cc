/*
 * Writes lines to standard error under one process-wide lock, flushing each before the next can
 * start.
 */
#include "transfer_server/journal.h"

#include <cstdio>
#include <mutex>

namespace vexo::transfer_server {

namespace {
std::mutex journal_mu;
}  // namespace

void Journal(const std::string& line) {
  std::lock_guard lock(journal_mu);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace vexo::transfer_server
