#include "pipeworker/pipeworker/pipeworker.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/resource_quota.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/errors/status_format.h"
#include "tools/grpcstatus/grpc_status_text.h"
#include "tools/net/loopback_channel.h"
#include "tools/sys/unique_fd.h"
#include "tools/workerproto/exit_status.h"
#include "tools/workerproto/worker_secret.h"

namespace vf::pipeworker {
namespace {

constexpr const char* kListenHost = "127.0.0.1";

// Longest wait handed to the standard library's timed waits (about 31 years);
// longer ones would overflow its nanosecond clock.
constexpr int64_t kMaxWaitMs = 1'000'000'000'000;

// The longest the control server waits for the pipeline's start.
constexpr std::chrono::seconds kServerStartDelayMax{2};

// The control server's threads. Its one client makes a few calls at a time;
// a Ping may hold its thread for the whole hand-off wait, and without a bound
// a burst of calls would start a thread (stack and malloc arena) per call.
// Calls beyond the bound fail at once with RESOURCE_EXHAUSTED.
constexpr int kServerMaxThreads = 8;
// The largest request the control server reads; its messages are a few bytes.
constexpr int kServerMaxRequestBytes = 64 * 1024;

grpc::Status toGrpc(const absl::Status& st) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(st.message()));
}

// gRPC tells only that it could not bind; a bind of our own says why.
absl::Status listenError(int64_t port) {
  std::string where = fmt::format("listen tcp {}:{}", kListenHost, port);
  if (port < 1 || port > 65535) return absl::UnknownError(where + ": invalid port");
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return absl::UnknownError(where + ": bind: " + std::strerror(errno));
    }
  }
  return absl::UnknownError(where + ": could not start the server");
}

// The callback target goes to gRPC as it is; refuse texts that cannot be an
// address at all.
absl::Status checkTarget(const std::string& target) {
  bool bad = std::any_of(target.begin(), target.end(),
                         [](unsigned char c) { return c <= ' ' || c == 0x7f; });
  if (bad)
    return absl::InvalidArgumentError(fmt::format("invalid callback address \"{}\"", target));
  return absl::OkStatus();
}

}  // namespace

// ---- WorkerControlServer ----

WorkerControlServer::WorkerControlServer(logger::Logger logger, gstreamer::Gstreamer& gst,
                                         int64_t port, sync::Rendezvous<sync::Token>& ping,
                                         Timeouts timeouts, std::string secret)
    : logger_(std::move(logger)),
      gst_(gst),
      port_(port),
      ping_(ping),
      timeouts_(timeouts),
      secret_(std::move(secret)) {}

WorkerControlServer::~WorkerControlServer() { Shutdown(); }

absl::Status WorkerControlServer::Start() {
  grpc::Server* server;
  {
    std::lock_guard lock(mu_);
    if (stop_.stop_requested()) return absl::CancelledError("server shut down");
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    grpc::ResourceQuota quota("pipeworker-control");
    quota.SetMaxThreads(kServerMaxThreads);
    builder.SetResourceQuota(quota);
    builder.SetMaxReceiveMessageSize(kServerMaxRequestBytes);
    builder.AddListeningPort(fmt::format("{}:{}", kListenHost, port_),
                             grpc::InsecureServerCredentials());
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    if (!server_) {
      auto err = listenError(port_);
      logger_.Error("{}", err);
      return err;
    }
    server = server_.get();
  }
  logger_.Info("Start serve at {}:{}", kListenHost, port_);
  server->Wait();
  return absl::UnavailableError("grpc server stopped serving");
}

void WorkerControlServer::Shutdown() {
  std::lock_guard lock(mu_);
  stop_.request_stop();
  if (server_) server_->Shutdown();
}

// Each handler checks the secret first: the worker's static gRPC is the
// plain-text build, which has no authentication hooks of its own.
grpc::Status WorkerControlServer::RequestKeyFrame(grpc::ServerContext* ctx,
                                                  const ::gstreamer::RequestKeyFrameRequest*,
                                                  ::gstreamer::RequestKeyFrameResponse*) {
  if (auto st = workerproto::CheckWorkerSecret(*ctx, secret_); !st.ok()) return st;
  if (auto st = gst_.InsertKeyFrame(); !st.ok()) return toGrpc(st);
  return grpc::Status::OK;
}

grpc::Status WorkerControlServer::SetBitrate(grpc::ServerContext* ctx,
                                             const ::gstreamer::SetBitrateRequest* req,
                                             ::gstreamer::SetBitrateResponse*) {
  if (auto st = workerproto::CheckWorkerSecret(*ctx, secret_); !st.ok()) return st;
  if (auto st = gst_.ChangeBitrate(req->bitrate()); !st.ok()) return toGrpc(st);
  return grpc::Status::OK;
}

grpc::Status WorkerControlServer::Ping(grpc::ServerContext* ctx, const ::gstreamer::PingRequest*,
                                       ::gstreamer::PingResponse* resp) {
  if (auto st = workerproto::CheckWorkerSecret(*ctx, secret_); !st.ok()) return st;
  if (ping_.Offer(sync::Token{}, timeouts_.pingHandOff, stop_.get_token())) {
    const gstreamer::InputCounts input = gst_.Input();
    resp->set_inputundecodable(input.undecodable);
    resp->set_packetswithoutpicture(input.packetsWithoutPicture);
    resp->set_lastpayloadtype(input.lastPayloadType);
    resp->set_lastssrc(input.lastSsrc);
    resp->set_picturesdecoded(input.pictures);
    return grpc::Status::OK;
  }
  return toGrpc(absl::UnknownError("error wait ping channel"));
}

grpc::Status WorkerControlServer::Stats(grpc::ServerContext* ctx, const ::gstreamer::StatsRequest*,
                                        ::gstreamer::StatsResponse* resp) {
  if (auto st = workerproto::CheckWorkerSecret(*ctx, secret_); !st.ok()) return st;
  const gstreamer::SentCounts sent = gst_.Sent();
  resp->set_framessent(sent.frames);
  resp->set_packetssent(sent.packets);
  resp->set_bytessent(sent.bytes);
  resp->set_oversizedpicturesdropped(gst_.OversizedDropped());
  const gstreamer::InputCounts input = gst_.Input();
  resp->set_inputpackets(input.packets);
  resp->set_picturesdecoded(input.pictures);
  return grpc::Status::OK;
}

// ---- Pipeworker ----

Pipeworker::Pipeworker(std::unique_ptr<gstreamer::Gstreamer> gst, std::string callbackGrpcAddress,
                       logger::Logger logger, int64_t port,
                       std::unique_ptr<::gstreamer::PipeworkerCallback::Stub> callBackClient,
                       Options options)
    : gst_(std::move(gst)),
      callbackGrpcAddress_(std::move(callbackGrpcAddress)),
      logger_(std::move(logger)),
      server_(std::make_unique<WorkerControlServer>(logger_, *gst_, port, Ping, options.timeouts,
                                                    options.secret)),
      callBackClient_(std::move(callBackClient)),
      options_(std::move(options)) {}

Pipeworker::~Pipeworker() {
  destroying_ = true;
  server_->Shutdown();
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdog_.join();
  }
  gst_->Stop();  // ends the pipeline, stop and forwarder tasks
  for (auto* t : {&pipelineTask_, &stopTask_, &forwarder_})
    if (t->joinable()) t->join();
}

absl::StatusOr<std::unique_ptr<Pipeworker>> NewPipeworker(std::string pipeline,
                                                          logger::Logger logger,
                                                          std::string callbackGrpcAddress,
                                                          int64_t port, int64_t pingTimeoutMs,
                                                          Options options) {
  std::unique_ptr<::gstreamer::PipeworkerCallback::Stub> client;
  if (!callbackGrpcAddress.empty()) {
    if (auto st = checkTarget(callbackGrpcAddress); !st.ok()) return st;
    // The service may come up after us: retry the loopback connection quickly.
    client = ::gstreamer::PipeworkerCallback::NewStub(workerproto::WorkerSecretChannel(
        callbackGrpcAddress, options.secret, net::LoopbackChannelArguments()));
  }
  auto gst = gstreamer::NewGstreamer(std::move(pipeline), logger, !callbackGrpcAddress.empty(),
                                     options.gst);
  if (!gst.ok()) return gst.status();
  std::unique_ptr<Pipeworker> pw(new Pipeworker(std::move(*gst), std::move(callbackGrpcAddress),
                                                std::move(logger), port, std::move(client),
                                                std::move(options)));
  Pipeworker* self = pw.get();
  pw->watchdog_ = std::jthread(
      [self, pingTimeoutMs](std::stop_token stop) { self->pingWatchdog(stop, pingTimeoutMs); });
  return pw;
}

void Pipeworker::exitProcess(int code) {
  if (destroying_) return;
  ::_exit(code);
}

void Pipeworker::pingWatchdog(std::stop_token stop, int64_t pingTimeoutMs) {
  if (pingTimeoutMs == 0) return;
  if (pingTimeoutMs > 0) {
    const std::chrono::milliseconds wait(std::min(pingTimeoutMs, kMaxWaitMs));
    while (Ping.TakeFor(wait, stop)) {
    }
    if (stop.stop_requested()) return;
  }
  logger_.Error("Ping timeout!!");
  exitCode_ = workerproto::kExitPingTimeout;
  gst_->Stop();
  exitProcess(exitCode_);
}

void Pipeworker::keyFrameForwarder() {
  for (;;) {
    if (!gst_->RequestKeyFrameFromGST.Take(gst_->Done.Token())) return;  // Done closed
    if (!callBackClient_) continue;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + options_.timeouts.callbackDeadline);
    ::gstreamer::RequestKeyFrameRequest req;
    ::gstreamer::RequestKeyFrameResponse resp;
    grpc::Status st = callBackClient_->RequestKeyFrame(&ctx, req, &resp);
    if (!st.ok()) {
      logger_.Warn("error request keyframe, err={}", grpcstatus::GrpcErrorText(st));
    } else {
      logger_.Info("key frame requested by gst");
    }
  }
}

absl::Status Pipeworker::Run() {
  pipelineTask_ = std::jthread([this] {
    if (auto st = gst_->Run(); !st.ok()) {
      logger_.Error("error run gstreamer, exit process err={}", st);
      exitProcess(exitCode_);
    }
  });
  stopTask_ = std::jthread([this] {
    gst_->Done.Wait();
    if (destroying_) return;
    logger_.Info("streamer was stopped, exit process");
    exitProcess(exitCode_);
  });
  forwarder_ = std::jthread([this] { keyFrameForwarder(); });
  // The pipeline's start (plug-in loading, element set-up) goes first; the
  // control server follows once playing was requested. Calls that come
  // earlier fail as if the worker were not up yet.
  gst_->PlayRequested.WaitFor(kServerStartDelayMax);
  return server_->Start();
}

}  // namespace vf::pipeworker
