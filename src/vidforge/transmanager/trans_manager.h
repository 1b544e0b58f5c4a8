#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "configs/config.h"
#include "tools/logger/logger.h"
#include "tools/portgetter/free_port_getter.h"
#include "tools/sync/task_group.h"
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
  // Deregisters the instance at shutdown (none when registration is off).
  std::function<void()> deregister;
  // Ends the process after a shutdown signal; tests replace it.
  std::function<void(int)> exit;
  // Whether to start the signal-watching shutdown task.
  bool watchSignals = true;
};

// The table of running outputs, keyed by output id. AddOutput takes four
// ports from the allocator (input, worker, callback, pipeline), creates and
// starts a Transcoder and enters it; an end watcher per output returns the
// ports and drops the entry once the transcoder's Done closes, whoever ended
// it. Control calls look the id up under the read lock and act outside it;
// hand-offs to a transcoder run on short-lived tasks with a bounded wait, so
// no control call blocks on an output. Key-frame and NACK requests pass a
// service-wide time regulator.
//
// The shutdown task watches the termination signals sent from outside; on
// the first it deregisters the instance, stops every output with notice and
// ends the process with status 0.
class TransManager {
 public:
  ~TransManager();

  absl::StatusOr<vidforge::Address> AddOutput(const vidforge::AddVideoOutputRequest& request);
  absl::Status RemoveOutput(const std::string& id);
  absl::Status SetOutputLive(const std::string& id);
  absl::Status InsertKeyFrame(const std::string& id);
  absl::Status WriteNacks(const std::string& id,
                          const google::protobuf::RepeatedPtrField<vidforge::NackPair>& nacks);
  absl::Status SetBitrate(const std::string& id, int64_t bitrate);

  // Number of outputs in the table (tests, metrics).
  std::size_t Size() const;

  // Runs the shutdown sequence as if `sig` had arrived (the signal task
  // calls it; tests too).
  void Shutdown(int sig);

 private:
  friend absl::StatusOr<std::unique_ptr<TransManager>> NewTransManager(
      logger::Logger logger, const configs::Config& config, std::shared_ptr<grpcClients::MK> mk,
      Options options);
  TransManager(logger::Logger logger, const configs::Config& config,
               std::shared_ptr<grpcClients::MK> mk, Options options);

  std::shared_ptr<transcoder::Transcoder> find(const std::string& id) const;
  void endWatcher(std::shared_ptr<transcoder::Transcoder> tr, std::array<int, 4> ports);
  void signalTask(std::stop_token stop);
  // Hands one event to an output with `offer(wait)`: at once when the output's
  // task is waiting for one, else from a hand-off task that keeps offering for
  // up to `options_.handoff`. `result` hears whether it was taken.
  void handOff(std::function<bool(std::chrono::milliseconds)> offer,
               std::function<void(bool)> result);

  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<transcoder::Transcoder>> transcoders_;  // guarded by mutex_
  const configs::Config& config_;
  logger::Logger logger_;
  portgetter::FreePortGetter freePortsGetter_;
  std::shared_ptr<grpcClients::MK> mk_;
  std::atomic<int64_t> regulativeRTCPtimePli_;
  std::atomic<int64_t> regulativeRTCPtimeNack_;
  Options options_;

  // The bounded hand-offs of SetOutputLive, InsertKeyFrame and SetBitrate
  // that found no taker ready: each starts at once on a thread of its own,
  // reused from earlier ones.
  sync::TaskPool handoffs_;
  sync::TaskGroup watchers_;
  std::jthread shutdownTask_;
};

absl::StatusOr<std::unique_ptr<TransManager>> NewTransManager(logger::Logger logger,
                                                              const configs::Config& config,
                                                              std::shared_ptr<grpcClients::MK> mk,
                                                              Options options = {});

// Go-style description of a termination signal ("terminated", "interrupt").
const char* SignalDescription(int sig);

}  // namespace vf::transmanager
