/*
 * Appends log data to a file and, once the next write would pass the size limit, renames it to a
 * time-stamped backup and starts an empty one. Write() holds mu_ from opening through rotation to
 * the last byte, so records from different threads do not mix. Old backups are deleted by a
 * background task, whose state is guarded by cleanup_mu_. That lock may be taken while mu_ is
 * held, and the task does not take mu_, so writers need not wait for the deletions.
 */
#include "log/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/task.h"

namespace vexo::log {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr mode_t kFolderMode = 0744;
constexpr mode_t kFileMode = 0644;
// 23 characters; sizeof also counts the terminating zero, hence the minus one.
constexpr size_t kStampLen = sizeof("2006-01-02T15-04-05.000") - 1;

// "<op> <path>: <reason>", the shape of every file-system failure here.
vexo::Error PathError(std::string_view op, std::string_view path, int err) {
  return vexo::Wrap(ErrnoError(err), "{} {}", op, path);
}

// Creates missing parents first. For /a/b/c with just /a present, the calls go down to /a, which
// returns at once, and then make b and c on the way back.
vexo::Error MkdirAll(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir.string(), ENOTDIR);
  }
  const fs::path parent = dir.parent_path();
  // The root is its own parent and a bare relative name has an empty one; either ends the
  // recursion.
  if (!parent.empty() && parent != dir) {
    if (vexo::Error err = MkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), kFolderMode) != 0) {
    const int e = errno;
    // Someone else may have created the folder since the first stat, which is as good as having
    // made it here.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir.string(), e);
  }
  return {};
}

// Parses exactly `digits` decimal digits.
std::optional<int> ParseDigits(std::string_view s, size_t pos, size_t digits) {
  int v = 0;
  // Does no bounds check: s must hold at least pos + digits characters, which ParseStamp ensures
  // by testing the length first.
  for (size_t i = pos; i < pos + digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Reads back what FormatStamp writes and refuses the rest, including impossible dates such as
// 2026-02-30, so a file that merely resembles a backup is not taken for one.
std::optional<system_clock::time_point> ParseStamp(std::string_view s) {
  using namespace std::chrono;
  if (s.size() != kStampLen) return std::nullopt;
  constexpr std::pair<size_t, char> kSeparators[] = {{4, '-'},  {7, '-'},  {10, 'T'},
                                                     {13, '-'}, {16, '-'}, {19, '.'}};
  for (auto [pos, c] : kSeparators) {
    if (s[pos] != c) return std::nullopt;
  }
  auto y = ParseDigits(s, 0, 4), mo = ParseDigits(s, 5, 2), d = ParseDigits(s, 8, 2);
  auto h = ParseDigits(s, 11, 2), mi = ParseDigits(s, 14, 2), sec = ParseDigits(s, 17, 2);
  auto ms = ParseDigits(s, 20, 3);
  if (!y || !mo || !d || !h || !mi || !sec || !ms) return std::nullopt;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)),
                           day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
  return sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*sec) + milliseconds(*ms);
}

// Gives UTC, rounded down to the millisecond: 09:30:05.2509 ends in "T09-30-05.250". The zero
// padding keeps the fixed width that ParseStamp insists on.
std::string FormatStamp(system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day_start = floor<days>(ms);
  const year_month_day ymd{day_start};
  const hh_mm_ss hms{ms - day_start};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

}  // namespace

RotatingWriter::RotatingWriter(std::string filename, RotatingWriterOptions options)
    : filename_(std::move(filename)), options_(std::move(options)) {}

RotatingWriter::~RotatingWriter() {
  // The clean-up task uses this object, so it has to finish before the members go.
  WaitForCleanup();
  std::lock_guard l(mu_);
  CloseFile();
}

system_clock::time_point RotatingWriter::Now() const {
  return options_.now ? options_.now() : system_clock::now();
}

// "/logs/app.log" becomes "/logs/app-2026-12-14T09-30-05.250.log". BackupTime takes such names
// apart again, so the two must change together.
std::string RotatingWriter::BackupName(const std::string& filename, system_clock::time_point t) {
  const fs::path path(filename);
  std::string name = path.stem().string();
  name += '-';
  name += FormatStamp(t);
  name += path.extension().string();
  return (path.parent_path() / name).string();
}

std::optional<system_clock::time_point> RotatingWriter::BackupTime(const std::string& filename,
                                                                   std::string_view name) {
  const fs::path path(filename);
  const std::string prefix = path.stem().string() + "-";
  const std::string ext = path.extension().string();
  // The length test also keeps the subtraction below from wrapping round when prefix and extension
  // would overlap.
  if (name.size() < prefix.size() + ext.size() || !name.starts_with(prefix) ||
      !name.ends_with(ext)) {
    return std::nullopt;
  }
  return ParseStamp(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()));
}

vexo::Error RotatingWriter::Write(std::string_view data) {
  std::lock_guard l(mu_);
  const auto n = static_cast<int64_t>(data.size());
  // Such a record would not fit even in an empty file, so it is refused before anything is opened
  // or rotated.
  if (n > options_.max_size) {
    return vexo::Errorf("write length {} exceeds maximum file size {}", n, options_.max_size);
  }
  // Holds before the first write and also after a failed rotation, so the next write tries again
  // to open the file.
  if (fd_.load(std::memory_order_relaxed) < 0) {
    if (vexo::Error err = OpenExistingOrNew(data.size())) return err;
  }
  // Filling the file exactly is allowed: with a limit of 100 and 90 bytes written, 10 more stay in
  // this file and 11 go to a new one.
  if (size_ + n > options_.max_size) {
    if (vexo::Error err = Rotate()) return err;
  }
  // Read again here because opening or rotating has changed the descriptor.
  const int fd = fd_.load(std::memory_order_relaxed);
  // The system may accept part of the data, so the loop goes on with the rest. size_ grows with
  // each piece and stays right even if a later one fails.
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      return PathError("write", filename_, e);
    }
    size_ += w;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

vexo::Error RotatingWriter::OpenExistingOrNew(size_t write_len) {
  // Asked for on opening too, so that backups left by earlier runs are thinned out without waiting
  // for a rotation.
  RequestCleanup();
  struct stat st {};
  if (::stat(filename_.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return OpenNew();
    return vexo::Wrap(PathError("stat", filename_, e), "error getting log file info");
  }
  // Reaching the limit exactly already rotates here, unlike in Write(): 90 bytes on disk plus 10
  // new ones with a limit of 100 start a new file.
  if (st.st_size + static_cast<int64_t>(write_len) >= options_.max_size) return Rotate();
  const int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that is there but cannot be appended to is replaced.
  if (fd < 0) return OpenNew();
  fd_.store(fd);
  // Counts what earlier runs wrote towards the limit.
  size_ = st.st_size;
  return {};
}

// Expects fd_ to be closed already. A file still under the log's name is moved aside as a backup
// first, so truncating on open loses nothing.
vexo::Error RotatingWriter::OpenNew() {
  if (vexo::Error err = MkdirAll(fs::path(filename_).parent_path())) {
    return vexo::Wrap(err, "can't make directories for new logfile");
  }
  mode_t mode = kFileMode;
  struct stat st {};
  const bool exists = ::stat(filename_.c_str(), &st) == 0;
  if (exists) {
    mode = st.st_mode & 07777;
    const std::string backup = BackupName(filename_, Now());
    if (::rename(filename_.c_str(), backup.c_str()) != 0) {
      const int e = errno;
      return vexo::Wrap(PathError("rename", filename_ + " " + backup, e), "can't rename log file");
    }
  }
  const int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    const int e = errno;
    return vexo::Wrap(PathError("open", filename_, e), "can't open new logfile");
  }
  // The creation mode is narrowed by the umask; a replaced file keeps exactly
  // the permissions its predecessor had.
  if (exists) ::fchmod(fd, mode);
  fd_.store(fd);
  size_ = 0;
  return {};
}

// If OpenNew() fails, fd_ stays at -1 and a later write starts over. The clean-up is requested
// after the rename so that it can count the new backup.
vexo::Error RotatingWriter::Rotate() {
  CloseFile();
  if (vexo::Error err = OpenNew()) return err;
  RequestCleanup();
  return {};
}

void RotatingWriter::CloseFile() {
  // Withdrawn before closing so that the signal handler never writes to a
  // descriptor number that may be reused.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// At most one clean-up task runs at a time; requests that arrive meanwhile fold into a single
// further pass.
void RotatingWriter::RequestCleanup() {
  std::lock_guard l(cleanup_mu_);
  if (cleanup_running_) {
    cleanup_pending_ = true;
    return;
  }
  // Taken back below if no task could be started, since WaitForCleanup() would otherwise wait for
  // ever.
  cleanup_running_ = true;
  // Short of tasks, the clean-up waits for the next rotation.
  if (StartTask(Background(), [this](const Context&) { CleanupLoop(); })) cleanup_running_ = false;
}

void RotatingWriter::CleanupLoop() {
  for (;;) {
    Cleanup();
    std::lock_guard l(cleanup_mu_);
    // Testing for a request and declaring the task finished happen under one lock, so a request
    // cannot slip in between and be lost.
    if (!cleanup_pending_) {
      cleanup_running_ = false;
      // Notifying under the lock keeps a waiting destructor from going on, and destroying
      // cleanup_cv_, before this call is done.
      cleanup_cv_.notify_all();
      return;
    }
    cleanup_pending_ = false;
  }
}

void RotatingWriter::WaitForCleanup() {
  std::unique_lock l(cleanup_mu_);
  cleanup_cv_.wait(l, [this] { return !cleanup_running_; });
}

void RotatingWriter::Cleanup() {
  struct Backup {
    system_clock::time_point time;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(filename_).parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from ec, so failing to tell one entry's type does not end the scan.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (auto t = BackupTime(filename_, name)) backups.push_back({*t, it->path()});
  }
  // Newest first, so a backup's index is the number of newer ones. With max_backups at 2 and five
  // backups, indexes 2 to 4 go.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  const auto cutoff = Now() - options_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    // Zero turns the limit on the number off, while the age limit below applies regardless.
    const bool surplus = options_.max_backups > 0 && i >= static_cast<size_t>(options_.max_backups);
    // A failed removal is passed over; the file is found again by the next clean-up.
    if (surplus || backups[i].time < cutoff) fs::remove(backups[i].path, ec);
  }
}

}  // namespace vexo::log
