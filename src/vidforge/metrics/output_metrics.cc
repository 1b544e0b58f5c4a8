/*
 * Keeps per-output counters for the relay and turns them into Prometheus families and into plain
 * rows. NewCounters makes an output's counters, all sharing one first-packet histogram. Add lists
 * the counters and Remove unlists them, both under mu_. Collect and Rows first copy the list, then
 * read each output's atomics, the worker's /proc files and, through the SentReader, the worker's
 * own send counts, without holding the lock. Series carry event_id and output_id labels, and the
 * families about running workers appear only when some output has a value. RegisterOutputMetrics
 * only sets the flag that makes ExpositionText include these families.
 */
#include "vidforge/metrics/output_metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "tools/workerproto/exit_status.h"
#include "vidforge/metrics/metrics.h"
#include "vidforge/metrics/worker_stats.h"

namespace vf::metrics {

namespace {

// Bounds in seconds for the time from adding an output to its first forwarded packet. The one
// histogram built from them is shared by all outputs and has no labels.
const prometheus::Histogram::BucketBoundaries& firstPacketBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

// The whole of a small /proc file, or nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any process started by exec while it is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  // What a single read returns, at most 1024 bytes, is taken as the whole file. An empty read or
  // an error gives nothing.
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The n-th (0-based) space-separated field of `s`.
std::optional<uint64_t> field(std::string_view s, int n) {
  // A field is a run of text ending at a space or a newline; leading and repeated spaces before it
  // are skipped.
  size_t at = 0;
  for (int i = 0;; ++i) {
    at = s.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    size_t end = s.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = s.size();
    if (i == n) {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(s.data() + at, s.data() + end, v);
      // The field must be entirely a decimal number that fits in 64 bits; a sign, a letter or an
      // overflow gives nothing.
      if (ec != std::errc() || p != s.data() + end) return std::nullopt;
      return v;
    }
    at = end;
  }
}

// Every output series carries the same two labels, sanitized the same way as the event gauge's
// labels.
prometheus::ClientMetric outputMetric(const OutputCounters& c) {
  prometheus::ClientMetric m;
  m.label = {{"event_id", SanitizeLabelValue(c.EventID())},
             {"output_id", SanitizeLabelValue(c.OutputID())}};
  return m;
}

// Builds an empty family; the caller appends its series.
prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type) {
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {}};
}

}  // namespace

// Only the first call for an output observes. The exchange sets the flag atomically, so concurrent
// or later calls return without touching the histogram. Example: an output added at t and
// forwarded at t+0.3 s records 0.3, which counts from the 0.5 bucket up.
void OutputCounters::FirstPacketForwarded(Clock::time_point now) {
  if (firstSeen_.exchange(true, std::memory_order_relaxed)) return;
  if (firstPacket_) firstPacket_->Observe(std::chrono::duration<double>(now - added_).count());
}

void OutputCounters::WorkerExited(int32_t exitCode) {
  // The two named exit codes are compared before the sign, so they take precedence over the rule
  // that a negative code counts as a signal. Any other non-negative code counts as an exit status.
  auto& counter = exitCode == workerproto::kExitPingTimeout   ? workerExitsPingTimeout
                  : exitCode == workerproto::kExitOutOfMemory ? workerExitsOutOfMemory
                  : exitCode < 0                              ? workerExitsSignal
                                                              : workerExitsStatus;
  counter.fetch_add(1, std::memory_order_relaxed);
}

std::optional<double> CpuSecondsFromStat(std::string_view stat, long ticksPerSecond) {
  // The command name in parentheses may hold spaces and ')': the fields
  // after it start behind the last ')'. utime and stime are fields 14 and
  // 15 of the line, the 12th and 13th after the name.
  auto close = stat.rfind(')');
  // No ')' or a non-positive tick rate gives nothing, so the division below never runs with a zero
  // divisor.
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  auto rest = stat.substr(close + 1);
  // Behind the last ')', field 0 is the state (field 3 of the line), so fields 11 and 12 here are
  // fields 14 and 15 of the line.
  auto utime = field(rest, 11);
  auto stime = field(rest, 12);
  if (!utime || !stime) return std::nullopt;
  // Example: utime 250 and stime 50 ticks at 100 ticks per second give 3.0 CPU seconds.
  return static_cast<double>(*utime + *stime) / static_cast<double>(ticksPerSecond);
}

std::optional<double> ResidentBytesFromStatm(std::string_view statm, long pageSize) {
  // statm's second field is the resident size in pages; for example, 2000 pages of 4096 bytes give
  // 8192000 bytes.
  auto pages = field(statm, 1);
  if (!pages || pageSize <= 0) return std::nullopt;
  return static_cast<double>(*pages) * static_cast<double>(pageSize);
}

// The tick rate and page size are read once here. If sysconf fails it returns -1, which the two
// parsers then reject.
OutputMetrics::OutputMetrics(std::string procRoot, std::shared_ptr<SentReader> sent)
    : procRoot_(std::move(procRoot)),
      ticksPerSecond_(::sysconf(_SC_CLK_TCK)),
      pageSize_(::sysconf(_SC_PAGESIZE)),
      firstPacket_(std::make_shared<prometheus::Histogram>(firstPacketBuckets())),
      sent_(std::move(sent)) {}

std::shared_ptr<OutputCounters> OutputMetrics::NewCounters(std::string_view outputID,
                                                           std::string_view eventID,
                                                           OutputCounters::Clock::time_point added,
                                                           OutputDescription description) {
  // Each output's counters get the same histogram pointer, so the first-packet times of all
  // outputs land in one distribution.
  return std::make_shared<OutputCounters>(std::string(outputID), std::string(eventID), added,
                                          firstPacket_, std::move(description));
}

void OutputMetrics::Add(std::shared_ptr<OutputCounters> counters) {
  std::lock_guard lock(mu_);
  live_.push_back(std::move(counters));
}

void OutputMetrics::Remove(const OutputCounters* counters) {
  std::lock_guard lock(mu_);
  // Matches by address. The counters object stays alive as long as snapshots taken by listed still
  // hold it.
  std::erase_if(live_, [&](const auto& c) { return c.get() == counters; });
}

std::vector<std::shared_ptr<OutputCounters>> OutputMetrics::listed() const {
  std::lock_guard lock(mu_);
  // Returns a copy of the list, so callers can iterate and do slow reads without holding mu_.
  return live_;
}

std::vector<std::optional<SentCounts>> OutputMetrics::sentBy(
    const std::vector<std::shared_ptr<OutputCounters>>& live) const {
  // Without a reader, every output gets an empty entry, index for index.
  if (!sent_) return std::vector<std::optional<SentCounts>>(live.size());
  // Only a running worker is asked; between two starts there is none.
  std::vector<WorkerEndpoint> workers;
  workers.reserve(live.size());
  for (const auto& c : live) {
    // A pid above 0 means a worker runs. The other outputs still get a default endpoint, so index
    // i of workers stays the output at live[i].
    const bool runs = c->workerPid.load(std::memory_order_relaxed) > 0;
    if (runs)
      workers.push_back({c->Description().workerPort, c->Description().workerSecret});
    else
      workers.push_back({});
  }
  auto read = sent_->Read(workers);
  // Forces the result to exactly one entry per output, whatever length the reader returned.
  read.resize(live.size());
  return read;
}

OutputMetrics::WorkerUsage OutputMetrics::workerUsage(int32_t pid) const {
  WorkerUsage usage;
  // Example: pid 1234 reads <procRoot>/1234/stat and <procRoot>/1234/statm. Each value stays empty
  // when its file cannot be read or parsed.
  const std::string dir = procRoot_ + "/" + std::to_string(pid);
  if (auto stat = readSmallFile(dir + "/stat")) {
    usage.cpuSeconds = CpuSecondsFromStat(*stat, ticksPerSecond_);
  }
  if (auto statm = readSmallFile(dir + "/statm")) {
    usage.residentBytes = ResidentBytesFromStatm(*statm, pageSize_);
  }
  return usage;
}

std::vector<OutputRow> OutputMetrics::Rows(OutputCounters::Clock::time_point now) const {
  // One snapshot of the list and one reader query serve every row, so sent[i] belongs to live[i].
  const auto live = listed();
  const auto sent = sentBy(live);
  std::vector<OutputRow> rows;
  rows.reserve(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    const auto& c = live[i];
    auto& r = rows.emplace_back();
    r.sent = sent[i];
    auto load = [](const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); };
    r.outputID = c->OutputID();
    r.eventID = c->EventID();
    r.description = c->Description();
    // Clamped at 0 when now is earlier than the output's added time.
    r.ageSeconds = std::max(0.0, std::chrono::duration<double>(now - c->Added()).count());
    r.workerPid = c->workerPid.load(std::memory_order_relaxed);
    r.inputPackets = load(c->inputPackets);
    r.inputBytes = load(c->inputBytes);
    r.lostPackets = load(c->lostPackets);
    r.droppedPaddingOnly = load(c->droppedPaddingOnly);
    r.droppedOtherSource = load(c->droppedOtherSource);
    r.droppedOverRate = load(c->droppedOverRate);
    r.droppedQueueFull = load(c->droppedQueueFull);
    r.nackResent = load(c->nackResent);
    r.nackMissed = load(c->nackMissed);
    r.keyFramesToEncoder = load(c->keyFramesToEncoder);
    r.keyFramesToCaller = load(c->keyFramesToCaller);
    r.workerStarts = load(c->workerStarts);
    // Every start after the first is a restart: 3 starts give 2, and 0 starts give 0.
    r.workerRestarts = r.workerStarts > 0 ? r.workerStarts - 1 : 0;
    r.workerExitsPingTimeout = load(c->workerExitsPingTimeout);
    r.workerExitsStatus = load(c->workerExitsStatus);
    r.workerExitsOutOfMemory = load(c->workerExitsOutOfMemory);
    r.workerExitsSignal = load(c->workerExitsSignal);
    r.inputUndecodable = c->inputUndecodable.load(std::memory_order_relaxed);
    // CPU and memory are read only while a worker runs; otherwise both stay empty.
    if (r.workerPid > 0) {
      auto usage = workerUsage(r.workerPid);
      r.workerCpuSeconds = usage.cpuSeconds;
      r.workerResidentBytes = usage.residentBytes;
    }
  }
  return rows;
}

std::vector<prometheus::MetricFamily> OutputMetrics::Collect() const {
  using prometheus::MetricType;
  const auto live = listed();

  std::vector<prometheus::MetricFamily> out;
  auto& outputs =
      out.emplace_back(family("vidforge_outputs", "Outputs running now.", MetricType::Gauge));
  // One unlabelled series with the number of listed outputs, present even when that number is 0.
  outputs.metric.emplace_back().gauge.value = static_cast<double>(live.size());
  auto& first = out.emplace_back(
      family("vidforge_output_first_packet_seconds",
             "Time from AddVideoOutput to the first input packet the relay sent on to the worker.",
             MetricType::Histogram));
  // The shared first-packet histogram is always exposed, including observations from outputs
  // already removed.
  first.metric.push_back(firstPacket_->Collect());
  // With no outputs, only these two families are returned.
  if (live.empty()) return out;

  struct CounterSeries {
    const char* name;
    const char* help;
    // A pointer to the atomic member lets one loop emit every plain counter family from the table.
    std::atomic<uint64_t> OutputCounters::*value;
  };
  static const CounterSeries kCounters[] = {
      {"vidforge_output_input_packets_total", "Datagrams received on the output's input port.",
       &OutputCounters::inputPackets},
      {"vidforge_output_input_bytes_total", "Bytes of the datagrams received on the input port.",
       &OutputCounters::inputBytes},
      {"vidforge_output_input_lost_packets_total",
       "Input RTP sequence numbers skipped and not received within 256 packets.",
       &OutputCounters::lostPackets},
      {"vidforge_output_nack_resent_packets_total",
       "NACKed packets sent to the worker once more from the retransmission buffer.",
       &OutputCounters::nackResent},
      {"vidforge_output_nack_missed_packets_total",
       "NACKed packets that were no longer in the retransmission buffer.",
       &OutputCounters::nackMissed},
      {"vidforge_output_encoder_keyframe_requests_total",
       "Key-frame requests of the controller passed to the worker's encoder.",
       &OutputCounters::keyFramesToEncoder},
      {"vidforge_output_caller_keyframe_requests_total",
       "Key-frame requests of the worker passed to the caller.",
       &OutputCounters::keyFramesToCaller},
      {"vidforge_output_worker_starts_total", "Worker processes started for the output.",
       &OutputCounters::workerStarts},
  };
  for (const auto& series : kCounters) {
    auto& f = out.emplace_back(family(series.name, series.help, MetricType::Counter));
    f.metric.reserve(live.size());
    for (const auto& c : live) {
      auto& m = f.metric.emplace_back(outputMetric(*c));
      m.counter.value = static_cast<double>(((*c).*series.value).load(std::memory_order_relaxed));
    }
  }

  auto& exits = out.emplace_back(family("vidforge_output_worker_exits_total",
                                        "Worker processes that ended by themselves, by reason.",
                                        MetricType::Counter));
  // Four series per output, one per reason, each with a reason label beside the output labels.
  exits.metric.reserve(live.size() * 4);
  for (const auto& c : live) {
    const std::pair<const char*, const std::atomic<uint64_t>*> reasons[] = {
        {"ping_timeout", &c->workerExitsPingTimeout},
        {"out_of_memory", &c->workerExitsOutOfMemory},
        {"exit_status", &c->workerExitsStatus},
        {"signal", &c->workerExitsSignal}};
    for (const auto& [reason, value] : reasons) {
      auto& m = exits.metric.emplace_back(outputMetric(*c));
      m.label.push_back({"reason", reason});
      m.counter.value = static_cast<double>(value->load(std::memory_order_relaxed));
    }
  }

  auto& dropped = out.emplace_back(family(
      "vidforge_output_input_dropped_packets_total",
      "Input datagrams not sent on to the worker, by reason (queue_full: dropped by the kernel "
      "while the input socket's queue was full).",
      MetricType::Counter));
  dropped.metric.reserve(live.size() * 4);
  for (const auto& c : live) {
    const std::pair<const char*, const std::atomic<uint64_t>*> reasons[] = {
        {"padding_only", &c->droppedPaddingOnly},
        {"other_source", &c->droppedOtherSource},
        {"rate", &c->droppedOverRate},
        {"queue_full", &c->droppedQueueFull}};
    for (const auto& [reason, value] : reasons) {
      auto& m = dropped.metric.emplace_back(outputMetric(*c));
      m.label.push_back({"reason", reason});
      m.counter.value = static_cast<double>(value->load(std::memory_order_relaxed));
    }
  }

  auto& undecodable = out.emplace_back(
      family("vidforge_output_input_undecodable",
             "1 while input packets keep arriving but the output's worker decodes no picture of "
             "them (logged as \"input arrives but no picture is decoded\").",
             MetricType::Gauge));
  undecodable.metric.reserve(live.size());
  for (const auto& c : live) {
    undecodable.metric.emplace_back(outputMetric(*c)).gauge.value =
        c->inputUndecodable.load(std::memory_order_relaxed) ? 1 : 0;
  }

  auto cpu = family("vidforge_output_worker_cpu_seconds_total",
                    "CPU time (user and system) of the output's running worker process.",
                    MetricType::Counter);
  auto rss = family("vidforge_output_worker_resident_memory_bytes",
                    "Resident memory of the output's running worker process.", MetricType::Gauge);
  for (const auto& c : live) {
    int32_t pid = c->workerPid.load(std::memory_order_relaxed);
    // Outputs without a running worker get no CPU or memory series.
    if (pid <= 0) continue;
    const auto usage = workerUsage(pid);
    if (usage.cpuSeconds)
      cpu.metric.emplace_back(outputMetric(*c)).counter.value = *usage.cpuSeconds;
    if (usage.residentBytes) {
      rss.metric.emplace_back(outputMetric(*c)).gauge.value = *usage.residentBytes;
    }
  }
  // These two families are added only when at least one worker's /proc data could be read.
  if (!cpu.metric.empty()) out.push_back(std::move(cpu));
  if (!rss.metric.empty()) out.push_back(std::move(rss));

  struct SentSeries {
    const char* name;
    const char* help;
    uint64_t SentCounts::*value;
  };
  static const SentSeries kSent[] = {
      {"vidforge_output_sent_frames_total",
       "Encoded frames that left the encoder of the output's running worker.", &SentCounts::frames},
      {"vidforge_output_sent_packets_total",
       "RTP packets the output's running worker handed to its UDP sink.", &SentCounts::packets},
      {"vidforge_output_sent_bytes_total",
       "Bytes of the RTP packets the output's running worker handed to its UDP sink.",
       &SentCounts::bytes},
      {"vidforge_output_oversized_pictures_dropped_total",
       "Input caps and frames the output's running worker kept from its decoder for declaring a "
       "picture over MAX_INPUT_PIXELS.",
       &SentCounts::oversizedDropped},
      {"vidforge_output_decoded_pictures_total",
       "Pictures that left the decoder of the output's running worker.",
       &SentCounts::picturesDecoded},
  };
  // The reader is queried once, and the result serves all five families.
  const auto sent = sentBy(live);
  for (const auto& series : kSent) {
    auto f = family(series.name, series.help, MetricType::Counter);
    for (size_t i = 0; i < live.size(); ++i) {
      // Outputs the reader returned no counts for get no series.
      if (!sent[i]) continue;
      f.metric.emplace_back(outputMetric(*live[i])).counter.value =
          static_cast<double>((*sent[i]).*series.value);
    }
    // A family with no series is left out.
    if (!f.metric.empty()) out.push_back(std::move(f));
  }
  return out;
}

namespace {
std::atomic<bool> outputsRegistered{false};
}  // namespace

// Reads the real /proc and asks workers through a WorkerStatsReader. It is never freed, for the
// same reason as the default registry.
OutputMetrics& Outputs() {
  // Never destroyed: threads may still update or scrape while the process exits.
  static auto* outputs = new OutputMetrics("/proc", std::make_shared<WorkerStatsReader>());
  return *outputs;
}

absl::Status RegisterOutputMetrics() {
  // Only the first call succeeds, because the exchange reports whether the flag was already set.
  if (outputsRegistered.exchange(true)) {
    return absl::AlreadyExistsError("the output metrics are already registered");
  }
  return absl::OkStatus();
}

// ExpositionText checks this before it adds the output families.
bool OutputMetricsRegistered() { return outputsRegistered.load(); }

}  // namespace vf::metrics
