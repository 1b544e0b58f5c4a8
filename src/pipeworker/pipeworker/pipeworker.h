#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "gstproto/gstreamer.grpc.pb.h"
#include "pipeworker/gstreamer/gstreamer.h"
#include "tools/logger/logger.h"
#include "tools/sync/mailbox.h"

namespace vf::pipeworker {

// The fixed waits of the worker; tests shrink them.
struct Timeouts {
  // How long a Ping call waits for the watchdog to take its token.
  std::chrono::milliseconds pingHandOff{3000};
  // Deadline of the key-frame call to the callback service.
  std::chrono::milliseconds callbackDeadline{3000};
};

struct Options {
  Timeouts timeouts;
  gstreamer::Options gst;
  // The output's secret (workerproto/worker_secret.h): required of every call
  // to the control service, and carried by every call to the callback
  // service. Never logged.
  std::string secret;
};

// The worker's control service. Listens on the loopback interface only: its
// one client is the local service. A call that does not carry the output's
// secret is answered UNAUTHENTICATED and has no effect.
//
// Threads: Start blocks its caller; the handlers run on gRPC's threads.
class WorkerControlServer final : public ::gstreamer::Pipeworker::Service {
 public:
  WorkerControlServer(logger::Logger logger, gstreamer::Gstreamer& gst, int64_t port,
                      sync::Rendezvous<sync::Token>& ping, Timeouts timeouts, std::string secret);
  ~WorkerControlServer() override;

  // Listens, registers the service and serves until Shutdown; returns the
  // listen error, or the reason serving ended.
  absl::Status Start();
  // Ends serving (waiting Ping calls are released) and makes Start return.
  void Shutdown();

  grpc::Status RequestKeyFrame(grpc::ServerContext* ctx,
                               const ::gstreamer::RequestKeyFrameRequest* req,
                               ::gstreamer::RequestKeyFrameResponse* resp) override;
  grpc::Status SetBitrate(grpc::ServerContext* ctx, const ::gstreamer::SetBitrateRequest* req,
                          ::gstreamer::SetBitrateResponse* resp) override;
  grpc::Status Ping(grpc::ServerContext* ctx, const ::gstreamer::PingRequest* req,
                    ::gstreamer::PingResponse* resp) override;
  // Reads the pipeline's sending counters and its count of oversized input
  // pictures dropped; never waits.
  grpc::Status Stats(grpc::ServerContext* ctx, const ::gstreamer::StatsRequest* req,
                     ::gstreamer::StatsResponse* resp) override;

 private:
  const logger::Logger logger_;
  gstreamer::Gstreamer& gst_;
  const int64_t port_;
  sync::Rendezvous<sync::Token>& ping_;
  const Timeouts timeouts_;
  const std::string secret_;
  std::stop_source stop_;
  std::mutex mu_;
  std::unique_ptr<grpc::Server> server_;  // guarded by mu_
};

// One worker process: the pipeline runner, its control server, the ping
// watchdog and the forwarder of the pipeline's key-frame requests to the
// callback service.
//
// The worker ends the process itself (_exit) when the pipeline stops (status
// 1), cannot be set to playing (1) or the watchdog expires
// (workerproto::kExitPingTimeout, 33). Run returns only when the control
// server fails. The destructor, for owners that do not end the process, shuts
// everything down without exiting.
class Pipeworker {
 public:
  ~Pipeworker();
  Pipeworker(const Pipeworker&) = delete;
  Pipeworker& operator=(const Pipeworker&) = delete;

  // Starts the pipeline, stop and forwarder tasks, then serves the control
  // service on the calling thread until serving fails.
  absl::Status Run();

  // The hand-over between the Ping handler and the watchdog.
  sync::Rendezvous<sync::Token> Ping;

 private:
  friend absl::StatusOr<std::unique_ptr<Pipeworker>> NewPipeworker(
      std::string pipeline, logger::Logger logger, std::string callbackGrpcAddress, int64_t port,
      int64_t pingTimeoutMs, Options options);
  Pipeworker(std::unique_ptr<gstreamer::Gstreamer> gst, std::string callbackGrpcAddress,
             logger::Logger logger, int64_t port,
             std::unique_ptr<::gstreamer::PipeworkerCallback::Stub> callBackClient,
             Options options);

  void pingWatchdog(std::stop_token stop, int64_t pingTimeoutMs);
  void keyFrameForwarder();
  void exitProcess(int code);

  std::unique_ptr<gstreamer::Gstreamer> gst_;
  const std::string callbackGrpcAddress_;
  const logger::Logger logger_;
  std::unique_ptr<WorkerControlServer> server_;
  std::unique_ptr<::gstreamer::PipeworkerCallback::Stub> callBackClient_;
  const Options options_;
  std::atomic<int> exitCode_{1};
  std::atomic<bool> destroying_{false};
  std::jthread watchdog_, pipelineTask_, stopTask_, forwarder_;
};

// Creates the callback client (when the address is not empty), the pipeline
// runner and the control server, and arms the ping watchdog: a timeout of 0
// turns it off, a negative one expires at once.
absl::StatusOr<std::unique_ptr<Pipeworker>> NewPipeworker(std::string pipeline,
                                                          logger::Logger logger,
                                                          std::string callbackGrpcAddress,
                                                          int64_t port, int64_t pingTimeoutMs,
                                                          Options options = {});

}  // namespace vf::pipeworker
