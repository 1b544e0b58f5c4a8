/*
 * Runs one video output: an RTP relay feeds a worker process, run through a handler, that
 * transcodes to the target address. NewTranscoder checks the request, sets up counters, the relay,
 * an optional callback stub and the worker config, then creates the first handler. Run starts the
 * relay, the worker, a ping watchdog thread and the control loop thread. The control loop takes
 * events from control_ for pings, key frames, bitrate and worker ends, which carry a generation so
 * events from a replaced worker are ignored. Stop closes done_, and Close tears everything down in
 * an order that keeps threads from using freed members.
 */
#include "vidforge/transcoder/transcoder.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>

#include "configs/gstconfig.h"
#include "tools/errors/status_format.h"
#include "tools/workerproto/exit_status.h"
#include "vidforge/grpcClients/mk.h"
#include "vidforge/grpcClients/mk_target.h"
#include "vidforge/requestcheck/request_check.h"
#include "vidforge/transcoder/ping_pacer.h"

namespace vf::transcoder {

namespace {

// Passed to the pipeline builder as the clock rate.
constexpr int32_t kClockRate = 90000;
constexpr std::size_t kPingQueueSize = 100;

}  // namespace

Transcoder::Transcoder(logger::Logger logger, const configs::Config& config, std::string id,
                       std::string eventID, std::shared_ptr<grpcClients::MK> mk, Options options)
    : config_(config),
      logger_(std::move(logger)),
      id_(std::move(id)),
      eventID_(std::move(eventID)),
      mk_(std::move(mk)),
      options_(std::move(options)),
      control_(kPingQueueSize + 1) {}

absl::StatusOr<std::unique_ptr<Transcoder>> NewTranscoder(
    const portgetter::OutputPorts& ports, logger::Logger logger, const configs::Config& config,
    const vidforge::AddVideoOutputRequest& request, std::shared_ptr<grpcClients::MK> mk,
    Options options) {
  // The request is checked before any port is bound or process started.
  if (auto st = requestcheck::CheckAddRequest(request); !st.ok()) return st;

  std::unique_ptr<Transcoder> t(new Transcoder(logger, config, request.id(), request.eventid(),
                                               std::move(mk), std::move(options)));

  // Counters from the options are shared with the caller; otherwise the output keeps its own.
  t->counters_ = t->options_.counters;
  if (!t->counters_) {
    t->counters_ = std::make_shared<metrics::OutputCounters>(
        request.id(), request.eventid(), metrics::OutputCounters::Clock::now(), nullptr);
  }

  // An early return below destroys `t`, whose destructor runs Close; Close copes with members not
  // yet set.
  auto relay = NewRTPRetranslator(config, fmt::format(":{}", ports.input),
                                  fmt::format(":{}", ports.pipeline), logger);
  if (!relay.ok()) return relay.status();
  t->rtpRetranslator_ = std::move(*relay);
  t->rtpRetranslator_->CountInto(t->counters_);

  // Without a callback address, callbackClient_ stays empty and requests for a key frame from the
  // caller are dropped.
  if (request.has_callbackaddress()) {
    auto target = grpcClients::MakeCallbackTarget(request.callbackaddress().ip(),
                                                  request.callbackaddress().port());
    if (!target.ok()) return target.status();
    t->callbackClientConnection_ = grpc::CreateChannel(*target, grpc::InsecureChannelCredentials());
    if (!t->callbackClientConnection_)
      return absl::InternalError("can't create callback connection to " + *target);
    t->callbackClient_ =
        vidforge_callbacks::VidforgeCallbacks::NewStub(t->callbackClientConnection_);
  }

  const auto& q = request.quality();
  // The pipeline reads from ports.pipeline, the port the relay forwards to.
  t->gstConfig_.pipeline = configs::BuildGstCommand(
      q, request.incodec(), request.outcodec(), ports.pipeline, request.targetaddress().port(),
      request.outpayload(), request.outssrc(), kClockRate, config.UseGstImagefreeze,
      request.targetaddress().ip(), config.Profile);
  t->gstConfig_.pathToProcess = t->options_.pathToProcess;
  t->gstConfig_.callbackFromProcessPort = ports.callback;
  t->gstConfig_.processPort = ports.worker;
  t->gstConfig_.pingTimeoutMS = config.MaxPingTimeMS;
  t->gstConfig_.memoryLimitMiB = config.WorkerMemoryLimitMB;
  t->gstConfig_.maxInputPixels = config.MaxInputPixels;
  t->gstConfig_.logLines = std::make_shared<logger::KindLimiter>();
  t->gstConfig_.secret = t->options_.workerSecret;
  // An empty secret from the options means one is generated for this output.
  if (t->gstConfig_.secret.empty()) {
    auto secret = pipeworkerhandler::NewWorkerSecret();
    if (!secret.ok()) return secret.status();
    t->gstConfig_.secret = std::move(*secret);
  }

  // Only creates the handler; the worker runs once Run is called.
  if (auto st = t->newWorker(); !st.ok()) return st;
  return t;
}

Transcoder::~Transcoder() { Close(); }

void Transcoder::Close() {
  // Close runs once; the destructor calls it again.
  if (closed_) return;
  closed_ = true;
  // If an earlier Stop(true) already closed done_, this call returns early and that notice request
  // stands.
  Stop(false);
  // Cut off whatever the control loop waits on: a worker call (the handler
  // cancels its calls and kills the worker) or the caller's key-frame call.
  KillWorker();
  {
    std::lock_guard lock(callbackMu_);
    if (callbackCall_ != nullptr) callbackCall_->TryCancel();
  }
  // Threads are joined before the relay and handler go, since both threads use gstr_ and control_.
  if (watchdog_.joinable()) watchdog_.join();
  if (loop_.joinable()) loop_.join();
  if (rtpRetranslator_) rtpRetranslator_->Stop();
  // The handler is moved out under gstrMu_ and destroyed outside it, so KillWorker never waits on
  // the reaping.
  std::unique_ptr<pipeworkerhandler::PipeworkerHandler> last;
  {
    std::lock_guard lock(gstrMu_);
    last = std::move(gstr_);
  }
  // Reaps the worker and joins the handler's threads; its ports are free
  // once this returns.
  last.reset();
  // The callback stub is released only after the loop has joined, since requestKeyFrameFromCaller
  // uses it.
  callbackClient_.reset();
  callbackClientConnection_.reset();
}

void Transcoder::KillWorker() {
  std::lock_guard lock(gstrMu_);
  if (gstr_) gstr_->Stop();
}

void Transcoder::SendEndNotice() {
  // exchange(false) sends the removal notice at most once, and only when a Stop(true) asked for
  // it.
  if (!notify_.exchange(false) || !mk_) return;
  if (auto st = mk_->RemoveTransServer(id_, eventID_); !st.ok())
    logger_.Warn("removal notice for output {} of event {} failed: {}", id_, eventID_, st);
}

bool Transcoder::WorkerListener::OnKeyFrameWanted(std::chrono::milliseconds wait,
                                                  std::stop_token stop) {
  // The event carries this listener's generation, so the loop ignores it if the worker has been
  // replaced since.
  return control_.Offer(WorkerKeyFrameEvent{generation_}, wait, stop);
}

void Transcoder::WorkerListener::OnWorkerProcess(pid_t pid) {
  counters_.workerPid.store(static_cast<int32_t>(pid), std::memory_order_relaxed);
}

void Transcoder::WorkerListener::OnWorkerEnded() {
  // Cannot fail: the buffer has room for a ping and this end.
  (void)control_.Post(WorkerEndedEvent{generation_});
}

absl::Status Transcoder::newWorker() {
  // The listener gets generation_ + 1, but generation_ is bumped only once the handler exists, so
  // a failed attempt leaves it unchanged.
  auto listener = std::make_unique<WorkerListener>(control_, *counters_, generation_ + 1);
  auto handler = pipeworkerhandler::NewPipeworkerHandler(gstConfig_, *listener, logger_,
                                                         options_.timeouts.handler);
  if (!handler.ok()) return handler.status();
  ++generation_;
  std::unique_ptr<pipeworkerhandler::PipeworkerHandler> old;
  std::unique_ptr<WorkerListener> oldListener;
  {
    std::lock_guard lock(gstrMu_);
    // Swapped under gstrMu_, so KillWorker sees either the old handler or the new one, never a
    // half-replaced pair.
    old = std::exchange(gstr_, std::move(*handler));
    oldListener = std::exchange(workerListener_, std::move(listener));
  }
  // The old handler's threads may still call its listener until it is gone.
  old.reset();
  oldListener.reset();
  return absl::OkStatus();
}

absl::Status Transcoder::Run() {
  rtpRetranslator_->Start();
  // If the worker fails to start, no thread is started; the relay already runs and Close stops it.
  if (auto st = gstr_->Run(); !st.ok()) return st;
  counters_->workerStarts.fetch_add(1, std::memory_order_relaxed);
  watchdog_ = std::jthread([this] { pingWatchdog(); });
  loop_ = std::jthread([this] { controlLoop(); });
  return absl::OkStatus();
}

// stopMu_ makes the check and close one step, so the first Stop's notify choice is kept.
void Transcoder::Stop(bool notify) {
  std::lock_guard lock(stopMu_);
  if (done_.IsClosed()) return;
  notify_.store(notify);
  done_.Close();
}

bool Transcoder::Ping(std::chrono::milliseconds wait) {
  // Accepted pings feed the watchdog; false when not taken within `wait` or once done_ closes.
  return ping_.Offer(sync::Token{}, wait, done_.Token());
}

bool Transcoder::RequestKeyFrame(std::chrono::milliseconds wait) {
  return control_.Offer(KeyFrameEvent{}, wait, done_.Token());
}

bool Transcoder::RequestUpdateBitrate(int64_t bitrate, std::chrono::milliseconds wait) {
  return control_.Offer(BitrateEvent{bitrate}, wait, done_.Token());
}

// Each caller Ping must arrive within MaxPingTimeMS or the output stops with a removal notice;
// each accepted ping is passed on as a PingEvent, at most one pending at a time.
void Transcoder::pingWatchdog() {
  const auto limit = std::chrono::milliseconds(config_.MaxPingTimeMS);
  while (!done_.IsClosed()) {
    auto got = ping_.TakeFor(limit, done_.Token());
    if (done_.IsClosed()) return;
    if (!got) {
      logger_.Warn("timeout pings! will stop");
      Stop(true);
      return;
    }
    // The control loop has not sent the last ping yet; it is sent after this
    // event and tells the worker the same.
    if (pingQueued_.exchange(true)) continue;
    // Wait for room in the ping queue while the control loop is busy.
    while (!control_.Post(PingEvent{})) {
      // Retries every 5 ms until the event fits, giving up when done_ closes.
      if (done_.WaitFor(std::chrono::milliseconds(5))) return;
    }
  }
}

// A blocking call made from the control loop thread.
void Transcoder::requestKeyFrameFromCaller() {
  logger_.Info("gstreamer want keyFrame");
  if (!callbackClient_) return;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + options_.timeouts.callbackDeadline);
  vidforge_callbacks::RequestKeyFrameRequest req;
  req.set_eventid(eventID_);
  req.set_id(id_);
  vidforge_callbacks::RequestKeyFrameResponse resp;
  {
    std::lock_guard lock(callbackMu_);
    // Checked under the lock Close takes to cancel: either Close sees callbackCall_ set and
    // cancels it, or this call sees done_ closed and never starts.
    if (done_.IsClosed()) return;
    callbackCall_ = &ctx;
  }
  auto st = callbackClient_->RequestKeyFrame(&ctx, req, &resp);
  {
    std::lock_guard lock(callbackMu_);
    callbackCall_ = nullptr;
  }
  if (st.ok()) counters_->keyFramesToCaller.fetch_add(1, std::memory_order_relaxed);
  if (!st.ok())
    logger_.Warn("error request keyframe from callbackServer, err={}", st.error_message());
}

// Used for restarts; newWorker bumps the generation so the dead worker's late events are ignored.
absl::Status Transcoder::startWorker() {
  if (auto st = newWorker(); !st.ok()) return st;
  if (auto st = gstr_->Run(); !st.ok()) return st;
  counters_->workerStarts.fetch_add(1, std::memory_order_relaxed);
  return absl::OkStatus();
}

void Transcoder::onWorkerExit() {
  int32_t code = gstr_->ExitCode();
  counters_->WorkerExited(code);
  // A ping timeout inside the worker ends the output; every other exit code leads to a restart.
  if (code == workerproto::kExitPingTimeout) {
    logger_.Warn("gstreamer down!! exit code={}, will stop", code);
    Stop(true);
    return;
  }
  if (code == workerproto::kExitOutOfMemory)
    logger_.Warn("worker out of memory under its limit of {} MiB", gstConfig_.memoryLimitMiB);
  logger_.Warn("gstreamer down!! exit code={}, will restart", code);
  // WaitFor returns true when done_ closes during the pause, and then no restart happens.
  if (done_.WaitFor(options_.timeouts.restartPause)) return;
  if (auto st = startWorker(); !st.ok()) {
    logger_.Warn("can't restart gstreamer!");
    Stop(true);
  }
}

void Transcoder::pingWorker() {
  // Cleared before the call: an event from now on queues a new ping.
  pingQueued_.store(false);
  workerPings_.fetch_add(1, std::memory_order_relaxed);
  gstreamer::PingResponse answer;
  // A failed ping is only logged here; the watchdog decides on stopping.
  if (absl::Status st = gstr_->Ping(&answer); !st.ok()) {
    // A worker that has not answered yet is still starting up.
    if (gstr_->Answered()) {
      logger_.Warn("error ping gstreamer");
    } else {
      logger_.Debug("worker not answering yet: {}", st);
    }
    return;
  }
  noteDecoding(answer);
}

void Transcoder::noteDecoding(const gstreamer::PingResponse& answer) {
  // A worker that has decoded nothing yet and says nothing of it either
  // (a new one after a restart) leaves the verdict as it was.
  const bool undecodable = answer.inputundecodable();
  if (!undecodable && answer.picturesdecoded() == 0) return;
  // exchange returns the previous verdict, so only a change is logged: true after true logs
  // nothing, false after true logs recovery.
  if (counters_->inputUndecodable.exchange(undecodable, std::memory_order_relaxed) == undecodable)
    return;
  if (undecodable) {
    logger_
        .With({{"payloadType", answer.lastpayloadtype()},
               {"packets", answer.packetswithoutpicture()},
               {"ssrc", answer.lastssrc()}})
        .Warn("input arrives but no picture is decoded");
  } else {
    logger_.Info("pictures decoded again");
  }
}

void Transcoder::controlLoop() {
  auto stop = done_.Token();
  // The ping gap is the smaller of the configured gap and a tenth of MaxPingTimeMS, never below
  // zero: with MaxPingTimeMS 5000 and a 1000 ms gap, 500 ms.
  PingPacer pacer(std::max(std::chrono::milliseconds(0),
                           std::min(options_.timeouts.workerPingGap,
                                    std::chrono::milliseconds(config_.MaxPingTimeMS / 10))));
  while (!done_.IsClosed()) {
    // A due ping is sent before any queued event is taken.
    if (pacer.TakeDue(PingPacer::Clock::now())) {
      pingWorker();
      continue;
    }
    auto due = pacer.Due();
    // With a ping pending, waits only until it is due; otherwise blocks until an event arrives or
    // stop is requested.
    auto ev = due ? control_.TakeFor(*due - PingPacer::Clock::now(), stop) : control_.Take(stop);
    if (done_.IsClosed()) break;
    if (!ev) continue;  // a held-back ping is due
    std::visit(
        [&](auto&& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, WorkerKeyFrameEvent>) {
            // Events from a replaced worker's listener are ignored.
            if (e.generation == generation_) requestKeyFrameFromCaller();
          } else if constexpr (std::is_same_v<E, WorkerEndedEvent>) {
            if (e.generation == generation_) onWorkerExit();
          } else if constexpr (std::is_same_v<E, BitrateEvent>) {
            if (!gstr_->SetBitrate(e.bitrate).ok()) logger_.Warn("error SetBitrate gstreamer");
          } else if constexpr (std::is_same_v<E, KeyFrameEvent>) {
            if (gstr_->InsertKeyFrame().ok()) {
              counters_->keyFramesToEncoder.fetch_add(1, std::memory_order_relaxed);
            } else {
              logger_.Warn("error InsertKeyFrame gstreamer");
            }
          } else if constexpr (std::is_same_v<E, PingEvent>) {
            // The worker is pinged only when the pacer's OnEvent returns true; otherwise the ping
            // is held back and the pacer later reports it due.
            if (pacer.OnEvent(PingPacer::Clock::now())) pingWorker();
          }
        },
        *ev);
  }
  // Kill the worker at once; Close reaps it and closes the rest.
  gstr_->Stop();
}

// NACKs are passed to the relay unchanged.
absl::Status Transcoder::WriteNacks(const std::vector<NackPair>& pairs) {
  return rtpRetranslator_->WriteNacks(pairs);
}

}  // namespace vf::transcoder
