#pragma once

#include <prometheus/collectable.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace vf::metrics {

// What an output was asked for, fixed when it is created: shown by the live
// view of the outputs, not by the metric series.
struct OutputDescription {
  std::string inCodec;
  std::string outCodec;
  int32_t width = 0;
  int32_t height = 0;
  int32_t frameRate = 0;
  std::string inputAddress;    // host:port of the relay's input (AddVideoOutput's answer)
  std::string targetAddress;   // host:port the worker sends the output to
  int32_t workerPort = 0;      // the worker's control port, read for its Stats; 0: not read
  double cpuCostCores = 0;     // its CPU cost as the admission counts it
  std::string workerSecret{};  // the output's secret that the Stats calls carry; never shown
};

// What an output's worker reports it has sent since it started (its Stats).
struct SentCounts {
  uint64_t frames = 0;            // encoded frames that left the encoder
  uint64_t packets = 0;           // RTP packets handed to the UDP sink
  uint64_t bytes = 0;             // their bytes
  uint64_t oversizedDropped = 0;  // input caps and frames kept from its decoder for their size
  uint64_t picturesDecoded = 0;   // pictures that left its decoder
  bool operator==(const SentCounts&) const = default;
};

// Where one worker's control service answers: its port on 127.0.0.1 and the
// secret its calls must carry.
struct WorkerEndpoint {
  int32_t port = 0;  // 0: not asked
  std::string secret;
};

// Reads the sending counters of several workers at once, for one scrape.
// Read answers one entry per worker, in order: nothing for a port of 0 or a
// worker that did not answer within the reader's deadline. Called from any
// thread, several scrapes at a time.
class SentReader {
 public:
  virtual ~SentReader() = default;
  virtual std::vector<std::optional<SentCounts>> Read(
      const std::vector<WorkerEndpoint>& workers) = 0;
};

// The live counters of one output. The relay, the transcoder and the worker
// handler bump them with relaxed atomic adds on their own threads; a scrape
// reads them. Created with the output (NewCounters), listed in the scrape
// while the output runs (Add .. Remove).
class OutputCounters {
 public:
  using Clock = std::chrono::steady_clock;

  OutputCounters(std::string outputID, std::string eventID, Clock::time_point added,
                 std::shared_ptr<prometheus::Histogram> firstPacket,
                 OutputDescription description = {})
      : outputID_(std::move(outputID)),
        eventID_(std::move(eventID)),
        added_(added),
        firstPacket_(std::move(firstPacket)),
        description_(std::move(description)) {}
  OutputCounters(const OutputCounters&) = delete;
  OutputCounters& operator=(const OutputCounters&) = delete;

  const std::string& OutputID() const { return outputID_; }
  const std::string& EventID() const { return eventID_; }
  const OutputDescription& Description() const { return description_; }
  Clock::time_point Added() const { return added_; }

  // The first packet the relay sent on to the worker: observes the time
  // since the output was asked for, once per output.
  void FirstPacketForwarded(Clock::time_point now);
  // The worker ended by itself with this exit code (-1: a signal).
  void WorkerExited(int32_t exitCode);

  // Input as received on the input port (datagrams and their bytes).
  std::atomic<uint64_t> inputPackets{0};
  std::atomic<uint64_t> inputBytes{0};
  // Sequence numbers that never arrived (see SequenceGapCounter).
  std::atomic<uint64_t> lostPackets{0};
  // Input datagrams the relay did not send on: RTP packets with nothing but
  // padding, datagrams from a source other than the latched sender, and
  // datagrams over the input's rate bound. Datagrams the kernel dropped
  // because the input socket's queue was full are not in inputPackets.
  std::atomic<uint64_t> droppedPaddingOnly{0};
  std::atomic<uint64_t> droppedOtherSource{0};
  std::atomic<uint64_t> droppedOverRate{0};
  std::atomic<uint64_t> droppedQueueFull{0};
  // NACKed packets sent once more, and NACKed packets no longer buffered.
  std::atomic<uint64_t> nackResent{0};
  std::atomic<uint64_t> nackMissed{0};
  // Key-frame requests: controller -> encoder, worker -> caller.
  std::atomic<uint64_t> keyFramesToEncoder{0};
  std::atomic<uint64_t> keyFramesToCaller{0};
  std::atomic<uint64_t> workerStarts{0};
  std::atomic<uint64_t> workerExitsPingTimeout{0};
  std::atomic<uint64_t> workerExitsStatus{0};
  std::atomic<uint64_t> workerExitsOutOfMemory{0};  // over its memory limit
  std::atomic<uint64_t> workerExitsSignal{0};
  // Input packets keep arriving but the worker decodes no picture of them
  // (its verdict at the last ping).
  std::atomic<bool> inputUndecodable{false};
  // The running worker's process id; 0 while none runs (set to 0 as soon
  // as the worker is reaped, so a scrape never reads a reused pid for long).
  std::atomic<int32_t> workerPid{0};

 private:
  const std::string outputID_;
  const std::string eventID_;
  const Clock::time_point added_;
  const std::shared_ptr<prometheus::Histogram> firstPacket_;  // null: not observed
  const OutputDescription description_;
  std::atomic<bool> firstSeen_{false};
};

// One row of the live view: an output's description and a reading of its
// counters and of its worker process, taken at one time.
struct OutputRow {
  std::string outputID;
  std::string eventID;
  OutputDescription description;
  double ageSeconds = 0;
  int32_t workerPid = 0;  // 0: no worker runs now
  uint64_t workerRestarts = 0;
  uint64_t inputPackets = 0;
  uint64_t inputBytes = 0;
  uint64_t lostPackets = 0;
  uint64_t droppedPaddingOnly = 0;
  uint64_t droppedOtherSource = 0;
  uint64_t droppedOverRate = 0;
  uint64_t droppedQueueFull = 0;
  uint64_t nackResent = 0;
  uint64_t nackMissed = 0;
  uint64_t keyFramesToEncoder = 0;
  uint64_t keyFramesToCaller = 0;
  uint64_t workerStarts = 0;
  uint64_t workerExitsPingTimeout = 0;
  uint64_t workerExitsStatus = 0;
  uint64_t workerExitsOutOfMemory = 0;
  uint64_t workerExitsSignal = 0;
  bool inputUndecodable = false;
  std::optional<double> workerCpuSeconds;     // nothing when /proc had no answer
  std::optional<double> workerResidentBytes;  // likewise
  std::optional<SentCounts> sent;             // nothing when the worker did not answer in time
};

// CPU seconds (user + system) in the text of /proc/<pid>/stat, or nothing
// when it cannot be parsed. `ticksPerSecond` is sysconf(_SC_CLK_TCK).
std::optional<double> CpuSecondsFromStat(std::string_view stat, long ticksPerSecond);
// Resident bytes from the text of /proc/<pid>/statm.
std::optional<double> ResidentBytesFromStatm(std::string_view statm, long pageSize);

// The per-output series and the service-wide output series, built at
// scrape time from the counters of the outputs listed now. Removing an
// output takes all its series out of the next scrape at once. The worker's
// CPU time and resident memory are read from `procRoot`/<pid>/stat and
// statm during the scrape. What each running worker has sent comes from one
// `sent` reading per scrape, taken for all outputs together (none without a
// reader); an output whose worker did not answer in time has no sent series
// in that scrape, while its other series are served as usual. Add, Remove
// and Collect are safe from any thread.
class OutputMetrics : public prometheus::Collectable {
 public:
  explicit OutputMetrics(std::string procRoot = "/proc",
                         std::shared_ptr<SentReader> sent = nullptr);

  // Counters of a new output, not yet listed. `added`: when it was asked for.
  std::shared_ptr<OutputCounters> NewCounters(std::string_view outputID, std::string_view eventID,
                                              OutputCounters::Clock::time_point added,
                                              OutputDescription description = {});
  void Add(std::shared_ptr<OutputCounters> counters);
  void Remove(const OutputCounters* counters);

  std::vector<prometheus::MetricFamily> Collect() const override;

  // One row per output listed now, in the order they were listed; the same
  // walk and the same /proc reading as Collect. `now` gives the ages.
  std::vector<OutputRow> Rows(OutputCounters::Clock::time_point now) const;

 private:
  struct WorkerUsage {
    std::optional<double> cpuSeconds;
    std::optional<double> residentBytes;
  };
  // The listed outputs now (a copy taken under the lock).
  std::vector<std::shared_ptr<OutputCounters>> listed() const;
  // One reading of the workers of `live` that run now, in the same order.
  std::vector<std::optional<SentCounts>> sentBy(
      const std::vector<std::shared_ptr<OutputCounters>>& live) const;
  // CPU time and resident memory of a worker process (pid > 0) from /proc.
  WorkerUsage workerUsage(int32_t pid) const;

  const std::string procRoot_;
  const long ticksPerSecond_;
  const long pageSize_;
  const std::shared_ptr<prometheus::Histogram> firstPacket_;
  const std::shared_ptr<SentReader> sent_;  // null: no sent series
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<OutputCounters>> live_;  // guarded by mu_
};

// The process-wide output metrics. Their series join ExpositionText() once
// RegisterOutputMetrics has run; a second registration fails.
OutputMetrics& Outputs();
absl::Status RegisterOutputMetrics();
bool OutputMetricsRegistered();

}  // namespace vf::metrics
