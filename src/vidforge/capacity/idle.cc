/*
 * Turns /proc/stat text into idle and total tick counts and into the share of idle time between
 * two readings, and keeps that share in a sampler. ParseProcStat and IdlePercentBetween are pure.
 * Sample reads through the injected reader, parses, and, under the mutex, moves the previous
 * reading forward, so Idle answers for the window that ended at the last good Sample. Start adds a
 * thread that calls Sample every period until the destructor requests a stop.
 */
#include "vidforge/capacity/idle.h"

#include <charconv>
#include <fstream>
#include <iterator>

namespace vf::capacity {

std::optional<CpuTimes> ParseProcStat(std::string_view text) {
  // The aggregate line comes first; per-CPU lines read "cpu0 ...".
  size_t at = 0;
  for (;;) {
    // The space after cpu is what skips the per-CPU lines such as cpu0.
    if (text.substr(at, 4) == "cpu ") break;
    at = text.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  std::string_view line = text.substr(at + 4);
  line = line.substr(0, line.find('\n'));
  // user nice system idle iowait irq softirq steal guest guest_nice
  uint64_t columns[10] = {};
  int n = 0;
  while (n < 10) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) break;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), columns[n]);
    // A number must end at the line end or at a space, so 1x fails. from_chars into an unsigned
    // type rejects a minus sign and reports out-of-range on overflow.
    if (ec != std::errc() || (end != line.data() + line.size() && *end != ' ')) return std::nullopt;
    line.remove_prefix(size_t(end - line.data()));
    ++n;
  }
  if (n < 4) return std::nullopt;
  CpuTimes t;
  t.idle = columns[3] + columns[4];
  // Columns nine and ten are never summed. With only four columns, iowait stays 0.
  for (int i = 0; i < n && i < 8; ++i) t.total += columns[i];
  return t;
}

std::optional<double> IdlePercentBetween(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total || after.idle < before.idle) return std::nullopt;
  const uint64_t total = after.total - before.total;
  const uint64_t idle = after.idle - before.idle;
  if (idle > total) return std::nullopt;
  return 100.0 * double(idle) / double(total);
}

std::optional<std::string> ReadProcStat() {
  std::ifstream f("/proc/stat");
  if (!f) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (text.empty()) return std::nullopt;
  return text;
}

IdleSampler::IdleSampler(Reader read) : read_(std::move(read)) {}

IdleSampler::~IdleSampler() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void IdleSampler::Sample() {
  std::optional<CpuTimes> now;
  if (auto text = read_()) now = ParseProcStat(*text);
  std::lock_guard lock(mu_);
  if (!now) {
    // A failed reading says nothing about the machine: no floor applies
    // until two good readings in a row.
    last_.reset();
    idle_.reset();
    return;
  }
  // The first reading after construction or after a failure leaves idle_ empty and only becomes
  // the base of the next window.
  idle_ = last_ ? IdlePercentBetween(*last_, *now) : std::nullopt;
  last_ = now;
}

std::optional<double> IdleSampler::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void IdleSampler::Start(std::chrono::milliseconds period) {
  if (thread_.joinable()) return;
  Sample();
  thread_ = std::jthread([this, period](std::stop_token stop) {
    std::mutex waitMu;
    std::unique_lock lock(waitMu);
    // The predicate is always false, so the wait returns false both on timeout and on a stop
    // request; the check inside tells them apart. A stop request wakes the wait at once. waitMu
    // exists only because the wait needs a lock.
    while (!wake_.wait_for(lock, stop, period, [] { return false; })) {
      if (stop.stop_requested()) return;
      Sample();
    }
  });
}

}  // namespace vf::capacity
