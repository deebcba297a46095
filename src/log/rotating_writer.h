// A log-file writer that moves the file aside to a time-stamped backup when
// it would grow past its maximum size, and prunes old backups in the
// background.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/log.h"

namespace vexo::log {

struct RotatingWriterOptions {
  int64_t max_size = 5 * 1024 * 1024;
  // Backups beyond the newest this many are deleted.
  int max_backups = 3;
  // Backups whose time stamp is older than this are deleted.
  std::chrono::hours max_age{28 * 24};
  // The time used for backup names and for the age of backups; the system
  // clock when unset.
  std::function<std::chrono::system_clock::time_point()> now;
};

class RotatingWriter : public Writer {
 public:
  explicit RotatingWriter(std::string filename, RotatingWriterOptions options = {});
  // Waits for a running clean-up, then closes the file.
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends all of data, rotating first when the file would pass the
  // maximum size. Data larger than the maximum is refused whole.
  vexo::Error Write(std::string_view data) override;
  const std::atomic<int>* CrashDescriptor() const override { return &fd_; }

  // Blocks until no clean-up is running or waiting to run.
  void WaitForCleanup();

  // "<stem>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>" beside `filename`.
  static std::string BackupName(const std::string& filename,
                                std::chrono::system_clock::time_point t);
  // The time stamp in a backup file name (no folder), or nothing when the
  // name is not a backup name of `filename`.
  static std::optional<std::chrono::system_clock::time_point> BackupTime(
      const std::string& filename, std::string_view name);

 private:
  std::chrono::system_clock::time_point Now() const;
  vexo::Error OpenExistingOrNew(size_t write_len);
  vexo::Error OpenNew();
  vexo::Error Rotate();
  void CloseFile();
  void RequestCleanup();
  void CleanupLoop();
  void Cleanup();

  const std::string filename_;
  const RotatingWriterOptions options_;

  std::mutex mu_;  // guards the open file and its size
  // Written under mu_; read without it by the fatal-signal handler.
  std::atomic<int> fd_{-1};
  int64_t size_ = 0;

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_running_ = false;
  bool cleanup_pending_ = false;
};

}  // namespace vexo::log
