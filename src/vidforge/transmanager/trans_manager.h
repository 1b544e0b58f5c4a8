#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "configs/config.h"
#include "tools/logger/logger.h"
#include "tools/portgetter/free_port_getter.h"
#include "tools/portgetter/output_ports.h"
#include "tools/sync/task_group.h"
#include "vidforge/capacity/ledger.h"
#include "vidforge/metrics/output_metrics.h"
#include "vidforge/requestcheck/request_check.h"
#include "vidforge/transcoder/transcoder.h"
#include "vidforge/trotller/trotller.h"
#include "vidforge/vidforge.pb.h"

namespace vf::grpcClients {
class MK;
}

namespace vf::transmanager {

struct Options {
  // Wait of each hand-off to a transcoder (ping, key frame, bitrate).
  std::chrono::milliseconds handoff{3000};
  transcoder::Options transcoder{};
  trotller::Clock clock = trotller::NowUnixMs;
  // The instance's CPU capacity: each new output books its cost here or is
  // refused (RESOURCE_EXHAUSTED). Null: every output is admitted.
  std::shared_ptr<capacity::Ledger> capacity;
  // Resolves the host name of a target or callback address (tests replace
  // the system resolver).
  std::function<absl::StatusOr<std::vector<net::IpAddress>>(const std::string&)> resolve =
      net::ResolveHost;
};

// The table of running outputs, keyed by output id.
//
// No control call waits on an output. AddOutput reserves the id under the
// write lock, then takes the four ports and creates and starts the output
// with no lock held, and publishes it (or drops the reservation) under the
// lock again; other calls look the id up under the read lock and act
// outside it. Hand-offs to a transcoder that is not waiting right now run on
// short-lived pooled tasks with a bounded wait. Key-frame and NACK requests
// pass a service-wide time regulator.
//
// Ended outputs are reaped off every call's thread: when an output's Done
// closes, whoever closed it, a pooled reaper task closes the transcoder
// (worker killed and reaped, tasks joined, sockets closed), then returns
// its ports, drops the table entry and sends the removal notice if the stop
// asked for one. Outputs end in parallel, each on its own reaper task.
//
// With a capacity ledger, AddOutput books the output's CPU cost (see
// capacity::OutputCost) in the same write-locked step that reserves its id,
// and refuses it with nothing started when it does not fit; the cost goes
// back when the output is reaped, or at once when it never starts.
//
// Every call first checks the request's bounds (id lengths, NACK entries;
// see requestcheck): a request beyond one is refused before anything is
// looked up, reserved, logged or counted. AddOutput then checks the whole
// request against the policy of the settings (size, rate, bitrate, payload
// type, target and callback addresses) before it books, takes or starts
// anything. A target or callback given by host name is resolved here, once,
// every address it resolves to must pass, and the output uses the first of
// them, so the worker sends where the check looked. At most
// MAX_OUTPUTS_PER_TARGET outputs send to one target address at a time,
// counted in the same write-locked step that reserves the id.
//
// The manager installs no signal handler and never ends the process: its
// owner calls StopAll at shutdown. The destructor stops every output without
// notice and joins every task it started.
class TransManager {
 public:
  ~TransManager();
  TransManager(const TransManager&) = delete;
  TransManager& operator=(const TransManager&) = delete;

  absl::StatusOr<vidforge::Address> AddOutput(const vidforge::AddVideoOutputRequest& request);
  absl::Status RemoveOutput(const std::string& id);
  absl::Status SetOutputLive(const std::string& id);
  absl::Status InsertKeyFrame(const std::string& id);
  absl::Status WriteNacks(const std::string& id,
                          const google::protobuf::RepeatedPtrField<vidforge::NackPair>& nacks);
  absl::Status SetBitrate(const std::string& id, int64_t bitrate);

  // Drain for a rolling upgrade: refuses new outputs from now on
  // (UNAVAILABLE) and leaves the running ones, and every call on them, as
  // they are. `idle` runs once when no output is left: at once on the
  // caller's thread when there is none, else on the reaper task of the last
  // one. Later calls change nothing.
  void Drain(std::function<void()> idle);

  // Outputs in the table, ended ones not yet reaped included (tests, metrics).
  std::size_t Size() const;

  // Refuses new outputs from now on, stops every output (with the removal
  // notice when `notify`) and waits until all have been reaped, `wait` has
  // passed or `abort` is requested. Workers of outputs still ending then are
  // killed at once, so none outlives the return. True when every output
  // ended within the wait.
  bool StopAll(bool notify, std::chrono::milliseconds wait, std::stop_token abort = {});

 private:
  // A published output: the transcoder, the ports and CPU cost it holds
  // until it is closed, and the hook that hands it to a reaper once it ends.
  struct Output {
    std::shared_ptr<transcoder::Transcoder> tr;
    int32_t outCodec = 0;  // the unit of SetBitrate
    std::string target;    // the key of targets_
    portgetter::OutputPortsLease ports;
    capacity::Reservation cost;
    std::optional<std::stop_callback<std::function<void()>>> onEnd;
  };

  friend absl::StatusOr<std::unique_ptr<TransManager>> NewTransManager(
      logger::Logger logger, const configs::Config& config, std::shared_ptr<grpcClients::MK> mk,
      Options options);
  TransManager(logger::Logger logger, const configs::Config& config,
               std::shared_ptr<grpcClients::MK> mk, Options options);

  std::shared_ptr<transcoder::Transcoder> find(const std::string& id) const;
  std::shared_ptr<Output> findOutput(const std::string& id) const;
  // The request as the output runs it: checked against policy_, its host
  // names replaced by the addresses they resolved to. Also the target
  // address, the key of targets_.
  absl::StatusOr<vidforge::AddVideoOutputRequest> admit(
      const vidforge::AddVideoOutputRequest& request, net::IpAddress& target) const;
  // Drops one output towards `target` from targets_; under mutex_.
  void untarget(const std::string& target);
  // Runs on a reaper task once the output's Done has closed.
  void reap(std::shared_ptr<Output> out);
  // Closes a transcoder that never entered the table, on a reaper task.
  void discard(std::shared_ptr<transcoder::Transcoder> tr, portgetter::OutputPortsLease ports);
  // What the live view shows of a new output.
  metrics::OutputDescription describe(const vidforge::AddVideoOutputRequest& request,
                                      const portgetter::OutputPorts& ports) const;
  // Hands one event to an output with `offer(wait)`: at once when the output's
  // task is waiting for one, else from a hand-off task that keeps offering for
  // up to `options_.handoff`. `result` hears whether it was taken.
  void handOff(std::function<bool(std::chrono::milliseconds)> offer,
               std::function<void(bool)> result);

  mutable std::shared_mutex mutex_;
  // The outputs; an id being added maps to null until it is published.
  std::map<std::string, std::shared_ptr<Output>> outputs_;  // guarded by mutex_
  // Outputs in outputs_ (reserved ones too) per target address.
  std::map<std::string, int> targets_;  // guarded by mutex_
  bool stopping_ = false;               // guarded by mutex_
  bool draining_ = false;               // guarded by mutex_
  const configs::Config& config_;
  const requestcheck::Policy policy_;
  logger::Logger logger_;
  portgetter::FreePortGetter freePortsGetter_;
  std::shared_ptr<grpcClients::MK> mk_;
  std::atomic<int64_t> regulativeRTCPtimePli_;
  std::atomic<int64_t> regulativeRTCPtimeNack_;
  Options options_;

  // Published outputs not yet reaped; StopAll waits for it to reach 0.
  std::mutex endMu_;
  std::condition_variable_any ended_;
  std::size_t live_ = 0;  // guarded by endMu_
  // Called when live_ reaches 0 during a drain, then dropped.
  std::function<void()> idle_;  // guarded by endMu_

  // The bounded hand-offs of SetOutputLive, InsertKeyFrame and SetBitrate
  // that found no taker ready: each starts at once on a thread of its own,
  // reused from earlier ones.
  sync::TaskPool handoffs_;
  // The ends of outputs, each on a thread of its own, reused likewise.
  sync::TaskPool reapers_;
};

// The refusal of a new output during a drain (UNAVAILABLE to the caller).
absl::Status DrainingError();

absl::StatusOr<std::unique_ptr<TransManager>> NewTransManager(logger::Logger logger,
                                                              const configs::Config& config,
                                                              std::shared_ptr<grpcClients::MK> mk,
                                                              Options options = {});

}  // namespace vf::transmanager
