#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "gstproto/gstreamer.grpc.pb.h"
#include "tools/logger/line_limiter.h"
#include "tools/logger/logger.h"
#include "tools/sync/done_signal.h"
#include "tools/sys/child_process.h"
#include "tools/sys/unique_fd.h"
#include "vidforge/pipeworkerhandler/grpc_server.h"
#include "vidforge/pipeworkerhandler/listener.h"

namespace vf::pipeworkerhandler {

// The worker start settings; the owner builds them once and reuses them for
// every restart of the worker.
struct Config {
  std::string pipeline;                 // the pipeline description (-pipeline)
  std::string pathToProcess;            // the worker executable
  int32_t callbackFromProcessPort = 0;  // port of the callback server; 0: none
  int32_t processPort = 0;              // port of the worker's control server (-port)
  int32_t pingTimeoutMS = 0;            // the worker's ping timeout (-pingTimeout)
  int32_t memoryLimitMiB = 0;           // the worker's data limit (-memoryLimitMiB); 0: none
  int64_t maxInputPixels = 0;           // -maxInputPixels; 0: the worker's default
  // Limits what the worker's output adds to the log, per kind of line (see
  // WorkerLineKind); shared by every start of the output's worker, so that a
  // worker that restarts again and again cannot repeat its lines. None: one
  // line per kind a second, counted per start.
  std::shared_ptr<logger::KindLimiter> logLines = nullptr;
  // The output's secret (workerproto/worker_secret.h): the worker gets it in
  // its environment, and every call between the two carries it. Never logged.
  std::string secret;

  // "127.0.0.1:<callbackFromProcessPort>", or "" when that port is 0.
  std::string CallbackFromProcessGrpcAddress() const;
};

// The fixed waits of the handler.
struct Timeouts {
  std::chrono::milliseconds call{3000};           // deadline of each call to the worker
  std::chrono::milliseconds callbackOffer{3000};  // wait for the owner to take a key-frame request
};

// The worker's environment: the entries of `environment` (a null-terminated
// "NAME=value" list, as `environ`) that GStreamer and the worker read, in
// their order, and nothing else: no setting of the service reaches the
// process that parses media from strangers. Kept: GST_* and ORC_* (GStreamer
// and its code generator), HOME, XDG_CACHE_HOME and XDG_DATA_HOME (where
// GLib puts the plug-in registry and user plug-ins), TMPDIR, LD_LIBRARY_PATH
// (the loader), GRPC_VERBOSITY and GRPC_TRACE (gRPC's own diagnostics; the
// rest of GRPC_* are the service's settings) and the sanitizers' *SAN_OPTIONS.
// Dropped among others: PATH (the worker runs no program) and LANG/LC_* (it
// sets no locale).
std::vector<std::string> WorkerEnvironment(const char* const* environment);

// A new secret for one output: 256 bits from the kernel's random source, as
// 64 hexadecimal digits.
absl::StatusOr<std::string> NewWorkerSecret();

// Size of the read buffer of each output stream of the worker. A read that
// fills it completely is dropped, not relayed.
inline constexpr size_t kLogBufferSize = 100000;

// The kind of a read from the worker's output, for the limit on its lines:
// the stream and the read's first line, in which every word that holds a
// digit (times, counts, addresses, element numbers, source lines) reads as
// "#", cut to 256 bytes. A GStreamer message about each bad packet is one
// kind however its numbers change.
std::string WorkerLineKind(std::string_view read, bool isErrPipe);

// The service's handle on one start of one worker process: starts it with
// its command line, relays its standard output and error into the log, keeps
// a client of its control service, serves the callback service on which it
// asks for key frames, records how it ended when it ends on its own, and
// kills it on Stop.
//
// The owner calls Run, InsertKeyFrame, SetBitrate, Ping and Stop from one
// thread; the handler's waiter thread calls Stop as well when the worker ends
// on its own. The worker's events reach the owner through its Listener: each
// key-frame wish as OnKeyFrameWanted, and an end of its own as OnWorkerEnded,
// once ExitCode holds its status (-1 for a signal) and the handler stopped.
// Done closes on every stop; once it is closed the callback port is free
// again, so a new handler for the same ports may start at once.
//
// Threads: the waiter, one reader per output stream and the callback server
// thread, all joined by the destructor, which also stops the handler.
class PipeworkerHandler {
 public:
  PipeworkerHandler(const PipeworkerHandler&) = delete;
  PipeworkerHandler& operator=(const PipeworkerHandler&) = delete;
  ~PipeworkerHandler();

  // Starts the callback server, the output relay and the worker process.
  // When the process cannot be started the handler stops itself (Done
  // closed, ExitCode 0) and returns the error. Called once.
  absl::Status Run();

  // One call of the worker's control service each, with the call deadline.
  absl::Status InsertKeyFrame();
  absl::Status SetBitrate(int64_t bitrate);  // sends the low 32 bits
  // `answer`, when given, receives the worker's answer to the ping.
  absl::Status Ping(gstreamer::PingResponse* answer = nullptr);

  // Ends everything; only the first call acts, later and concurrent calls
  // return once that clean-up is done. Does not wait for the process.
  void Stop();

  int32_t ExitCode() const { return exitCode_.load(); }
  // Whether the worker has answered a call of its control service yet: until
  // it does, it is still starting, and a failed call is no fault.
  bool Answered() const { return answered_.load(std::memory_order_relaxed); }
  const sync::DoneSignal& Done() const { return Done_; }

 private:
  friend absl::StatusOr<std::unique_ptr<PipeworkerHandler>> NewPipeworkerHandler(
      const Config& config, Listener& listener, logger::Logger logger, Timeouts timeouts);

  PipeworkerHandler(const Config& config, Listener& listener, logger::Logger logger,
                    Timeouts timeouts, std::shared_ptr<grpc::Channel> connection);

  // Opens the two output pipes and starts their readers; fills in the
  // child's ends, which the caller closes once the process has started.
  void startLogsWriter(sys::UniqueFd& outWrite, sys::UniqueFd& errWrite);
  void readLogs(sys::UniqueFd pipe, bool isErrPipe);
  void waitProcess();

  // `response`, when given, receives the answer.
  template <typename Request, typename Response>
  absl::Status call(grpc::Status (gstreamer::Pipeworker::Stub::*method)(grpc::ClientContext*,
                                                                        const Request&, Response*),
                    const Request& request, Response* response = nullptr);

  const Config config_;
  Listener& listener_;
  logger::Logger logger_;
  const Timeouts timeouts_;

  sync::DoneSignal Done_;
  std::atomic<int32_t> exitCode_{0};
  std::atomic<bool> answered_{false};
  std::atomic<bool> reaped_{false};                 // set by the waiter once the worker is reaped
  std::unique_ptr<KeyFrameCallbackServer> server_;  // none when callbackFromProcessPort is 0

  std::mutex clientMu_;
  std::shared_ptr<grpc::Channel> procClientConnection_;      // guarded by clientMu_
  std::shared_ptr<gstreamer::Pipeworker::Stub> procClient_;  // guarded by clientMu_
  std::unordered_set<grpc::ClientContext*> callsInFlight_;   // guarded by clientMu_

  std::mutex stopMu_;                        // held for the whole of the first Stop
  bool stopped_ = false;                     // guarded by stopMu_
  std::atomic<bool> stopping_{false};        // set by Stop before the kill; read by the waiter
  bool ran_ = false;                         // Run was called
  std::unique_ptr<sys::ChildProcess> proc_;  // set by Run under stopMu_, then fixed

  sys::UniqueFd wakeReaders_;  // eventfd; written by the destructor to end the readers
  std::jthread serverThread_;
  std::jthread stdoutReader_;
  std::jthread stderrReader_;
  std::jthread waiter_;
};

// Creates the client of the worker's control service (it connects lazily and
// keeps reconnecting; every call carries the secret) and, with a callback
// port, the callback server. Starts nothing. A config without a usable
// secret is refused. `listener` hears the worker's events and must outlive the handler.
absl::StatusOr<std::unique_ptr<PipeworkerHandler>> NewPipeworkerHandler(const Config& config,
                                                                        Listener& listener,
                                                                        logger::Logger logger,
                                                                        Timeouts timeouts = {});

}  // namespace vf::pipeworkerhandler
