#include "process_stats.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vexo::bench {
namespace {

[[noreturn]] void unreadable(pid_t pid, const char* what) {
  throw std::runtime_error("cannot read the " + std::string(what) + " of process " +
                           std::to_string(pid));
}

#ifdef __linux__

std::string readProc(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), in bytes.
uint64_t statusBytes(pid_t pid, const std::string& key, const char* what) {
  std::istringstream lines(readProc(pid, "status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
    }
  }
  unreadable(pid, what);
}

#else

// One line of `ps -o <field>= -p <pid>`, empty when ps has no answer.
std::string psField(pid_t pid, const char* field) {
  const std::string cmd = "ps -o " + std::string(field) + "= -p " + std::to_string(pid);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char buf[128] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  return got ? std::string(buf) : std::string();
}

#endif

}  // namespace

uint64_t ProcessResidentBytes(pid_t pid) {
#ifdef __linux__
  return statusBytes(pid, "VmRSS", "resident memory");
#else
  // ps counts in KiB.
  const std::string kib = psField(pid, "rss");
  if (!kib.empty()) return std::strtoull(kib.c_str(), nullptr, 10) * 1024;
#endif
  unreadable(pid, "resident memory");
}

uint64_t ProcessPeakResidentBytes(pid_t pid) {
#ifdef __linux__
  return statusBytes(pid, "VmHWM", "peak resident memory");
#else
  unreadable(pid, "peak resident memory");
#endif
}

double ProcessCpuSeconds(pid_t pid) {
#ifdef __linux__
  const std::string stat = readProc(pid, "stat");
  // The command name may hold spaces and parentheses: fields are counted
  // from the last ')'. State is field 3; utime and stime are 14 and 15, in
  // clock ticks, and they include the threads that have ended.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) unreadable(pid, "CPU time");
  std::istringstream rest(stat.substr(close + 1));
  std::string skip;
  for (int field = 3; field < 14; ++field) rest >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(rest >> utime >> stime)) unreadable(pid, "CPU time");
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
#else
  // [[dd-]hh:]mm:ss[.ss]
  const std::string t = psField(pid, "time");
  if (t.empty()) unreadable(pid, "CPU time");
  double seconds = 0, unit = 1;
  size_t end = t.find_last_not_of(" \n");
  std::string rest = t.substr(0, end + 1);
  for (;;) {
    const size_t sep = rest.find_last_of(":-");
    seconds += unit * std::atof(rest.c_str() + (sep == std::string::npos ? 0 : sep + 1));
    if (sep == std::string::npos) break;
    unit = rest[sep] == '-' ? 86400 : unit * 60;
    rest.resize(sep);
  }
  return seconds;
#endif
}

double MachineStealSeconds() {
#ifdef __linux__
  // The first line of /proc/stat: "cpu" and then user, nice, system, idle,
  // iowait, irq, softirq and steal, in clock ticks.
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long field[8] = {};
  in >> cpu;
  for (auto& f : field) in >> f;
  if (!in || cpu != "cpu") return -1;
  return static_cast<double>(field[7]) / static_cast<double>(sysconf(_SC_CLK_TCK));
#else
  return -1;
#endif
}

}  // namespace vexo::bench
