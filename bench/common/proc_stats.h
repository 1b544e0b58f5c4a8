#pragma once

// Readings of /proc for the benchmarks that measure programs from outside.

#include <fmt/format.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace vf::bench {

// utime + stime, in seconds, from a /proc stat file (of a process or of one
// of its threads); nothing when the file cannot be read.
inline std::optional<double> StatCpuSeconds(const std::string& statPath) {
  std::ifstream f(statPath);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// utime + stime of a live process (its own threads only), in seconds.
inline double CpuSeconds(pid_t pid) {
  return StatCpuSeconds(fmt::format("/proc/{}/stat", pid)).value_or(0);
}

// A numeric field of /proc/<pid>/status ("VmHWM" in KiB, "Threads"); 0 when
// it cannot be read.
inline long StatusField(pid_t pid, const char* name) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  const std::string key = std::string(name) + ":";
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return 0;
}

}  // namespace vf::bench
