#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "configs/config.h"
#include "tools/logger/logger.h"
#include "tools/portgetter/output_ports.h"
#include "tools/sync/done_signal.h"
#include "tools/sync/mailbox.h"
#include "vidforge/metrics/output_metrics.h"
#include "vidforge/pipeworkerhandler/pipeworker_handler.h"
#include "vidforge/transcoder/rtp_retranslator.h"
#include "vidforge/vidforge.pb.h"
#include "vidforge_callbacks/vidforge_callbacks.grpc.pb.h"

namespace vf::grpcClients {
class MK;
}

namespace vf::transcoder {

// The fixed waits of an output, shrunk in tests.
struct Timeouts {
  std::chrono::milliseconds restartPause{1000};      // before a crashed worker is replaced
  std::chrono::milliseconds callbackDeadline{3000};  // VidforgeCallbacks.RequestKeyFrame
  // Least time between two pings to the worker (never more than a tenth of
  // MaxPingTimeMS). A liveness event inside it is forwarded when it ends.
  std::chrono::milliseconds workerPingGap{100};
  pipeworkerhandler::Timeouts handler{};
};

struct Options {
  std::string pathToProcess = "./pipeworker";
  Timeouts timeouts{};
  // Where the output counts what it does (relay, key frames, workers);
  // NewTranscoder makes counters of its own when none are given.
  std::shared_ptr<metrics::OutputCounters> counters;
  // The output's secret that every start of its worker gets; NewTranscoder
  // makes one when none is given.
  std::string workerSecret;
};

// One running video output. It owns the RTP input relay, the handle of the
// current worker process (replaced on every restart) and the optional client
// of the caller's key-frame callback service.
//
// Two tasks of its own carry the output: the ping watchdog, which ends the
// output when no ping arrives within MaxPingTimeMS, and the control loop,
// which turns control events into worker calls, relays the worker's key-frame
// requests to the caller, and restarts a worker that died (unless it exited
// with workerproto::kExitPingTimeout, its own ping watchdog's status). The
// worker hears a ping after every liveness event, at most workerPingGap
// later; events that come while a ping waits share it. The
// output manager hands events in through Ping, RequestKeyFrame and
// RequestUpdateBitrate (bounded waits), calls WriteNacks on its call task,
// and watches Done.
//
// Ending has two halves. Stop marks the end: it only records whether the
// media controller is to be told and closes Done, so any thread may call it
// (a control call, the output's own tasks) without waiting on anything; only
// the first call counts. Close then does the slow part on the owner's
// reaping thread: it cuts off worker and callback calls in flight, kills and
// reaps the worker, joins the output's tasks and closes the relay's sockets;
// once it returns, none of the output's ports is bound. SendEndNotice tells
// the controller, when the stop asked for it. The destructor closes an output
// that was not closed, so it must not run on one of the output's own tasks.
class Transcoder {
 public:
  ~Transcoder();
  Transcoder(const Transcoder&) = delete;
  Transcoder& operator=(const Transcoder&) = delete;

  absl::Status Run();
  // Marks the end; never blocks. notify: the media controller is to be told.
  void Stop(bool notify);
  // Ends what runs and closes what is open (stops the output first if
  // needed); blocks until the worker is gone and the sockets are closed.
  // Called once by the owner, never on one of the output's tasks.
  void Close();
  // Sends the removal notice when the stop asked for one and logs a failure;
  // blocks up to the controller call's deadline. Call after Close.
  void SendEndNotice();
  // Kills the current worker at once, whatever the output's tasks are doing
  // (a shutdown that cannot wait for Close any longer). Any thread.
  void KillWorker();

  const std::string& GetID() const { return id_; }
  const std::string& GetEventID() const { return eventID_; }

  // Hand one event to the output's tasks; true when taken within `wait`. A
  // zero wait hands it over only if the taking task is waiting right now.
  bool Ping(std::chrono::milliseconds wait);
  bool RequestKeyFrame(std::chrono::milliseconds wait);
  bool RequestUpdateBitrate(int64_t bitrate, std::chrono::milliseconds wait);

  absl::Status WriteNacks(const std::vector<NackPair>& pairs);

  const sync::DoneSignal& Done() const { return done_; }

  // Pings sent to workers so far.
  uint64_t WorkerPings() const { return workerPings_.load(std::memory_order_relaxed); }

  // The output's counters.
  const std::shared_ptr<metrics::OutputCounters>& Counters() const { return counters_; }

  // The worker start settings, the same for every restart.
  const pipeworkerhandler::Config& WorkerConfig() const { return gstConfig_; }

 private:
  friend absl::StatusOr<std::unique_ptr<Transcoder>> NewTranscoder(
      const portgetter::OutputPorts& ports, logger::Logger logger, const configs::Config& config,
      const vidforge::AddVideoOutputRequest& request, std::shared_ptr<grpcClients::MK> mk,
      Options options);

  // Events of the control loop. Worker events carry the generation of the
  // handler they came from; events of a replaced handler are ignored.
  struct PingEvent {};
  struct KeyFrameEvent {};
  struct BitrateEvent {
    int64_t bitrate;
  };
  struct WorkerKeyFrameEvent {
    uint64_t generation;
  };
  struct WorkerEndedEvent {
    uint64_t generation;
  };
  using ControlEvent =
      std::variant<PingEvent, KeyFrameEvent, BitrateEvent, WorkerKeyFrameEvent, WorkerEndedEvent>;

  // The listener of one worker generation: turns the handler's events into
  // control events tagged with that generation. Called on the handler's
  // threads; lives until its handler is destroyed.
  class WorkerListener final : public pipeworkerhandler::Listener {
   public:
    WorkerListener(sync::Mailbox<ControlEvent>& control, metrics::OutputCounters& counters,
                   uint64_t generation)
        : control_(control), counters_(counters), generation_(generation) {}
    bool OnKeyFrameWanted(std::chrono::milliseconds wait, std::stop_token stop) override;
    void OnWorkerEnded() override;
    void OnWorkerProcess(pid_t pid) override;

   private:
    sync::Mailbox<ControlEvent>& control_;
    metrics::OutputCounters& counters_;
    const uint64_t generation_;
  };

  Transcoder(logger::Logger logger, const configs::Config& config, std::string id,
             std::string eventID, std::shared_ptr<grpcClients::MK> mk, Options options);

  void pingWatchdog();
  void controlLoop();
  // Creates the handler of the next worker generation with its listener, and
  // makes it the current one. Starts nothing.
  absl::Status newWorker();
  // Replaces the ended worker with a new generation and runs it.
  absl::Status startWorker();
  void onWorkerExit();
  void pingWorker();
  // Follows the worker's verdict on its input, from its answer to a ping:
  // one warning when packets arrive but no picture is decoded (with what
  // arrives), one info line when pictures come again.
  void noteDecoding(const gstreamer::PingResponse& answer);
  void requestKeyFrameFromCaller();

  sync::DoneSignal done_;
  std::mutex stopMu_;                // makes the first Stop the only one
  std::atomic<bool> notify_{false};  // set by the first Stop before Done closes
  bool closed_ = false;              // Close ran; owner's thread only
  sync::Rendezvous<sync::Token> ping_;
  const configs::Config& config_;
  logger::Logger logger_;
  const std::string id_;
  const std::string eventID_;
  std::shared_ptr<grpcClients::MK> mk_;
  const Options options_;
  std::shared_ptr<metrics::OutputCounters> counters_;  // set by NewTranscoder, then fixed
  pipeworkerhandler::Config gstConfig_;

  // Control events for the control loop: worker key-frame requests, key
  // frames and bitrates from the manager (offers), pings from the watchdog
  // and worker ends (buffered, 101 slots; at most one ping and one worker end
  // wait there at a time).
  sync::Mailbox<ControlEvent> control_{101};
  // A ping is queued for the control loop, or held back by the worker ping
  // gap, and not yet sent. Liveness events that come meanwhile are carried by
  // that ping, so a burst of them costs one worker call instead of one each.
  std::atomic<bool> pingQueued_{false};
  std::atomic<uint64_t> workerPings_{0};

  // The current worker and its listener, which outlives it; replaced only by
  // the control loop once Run has returned, which reads them without the
  // lock. Replacement and every access from other threads (Close, KillWorker)
  // hold gstrMu_.
  std::mutex gstrMu_;
  std::unique_ptr<WorkerListener> workerListener_;
  std::unique_ptr<pipeworkerhandler::PipeworkerHandler> gstr_;
  uint64_t generation_ = 0;

  // The key-frame call to the caller in flight, so that Close can cut it off.
  std::mutex callbackMu_;
  grpc::ClientContext* callbackCall_ = nullptr;  // guarded by callbackMu_
  std::shared_ptr<grpc::Channel> callbackClientConnection_;
  std::unique_ptr<vidforge_callbacks::VidforgeCallbacks::Stub> callbackClient_;
  std::unique_ptr<RtpRetranslator> rtpRetranslator_;

  std::jthread watchdog_;
  std::jthread loop_;
};

absl::StatusOr<std::unique_ptr<Transcoder>> NewTranscoder(
    const portgetter::OutputPorts& ports, logger::Logger logger, const configs::Config& config,
    const vidforge::AddVideoOutputRequest& request, std::shared_ptr<grpcClients::MK> mk,
    Options options = {});

}  // namespace vf::transcoder
