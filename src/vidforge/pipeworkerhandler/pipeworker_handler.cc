/*
 * Runs one worker process and talks to it: the factory checks the ports and secret and builds a
 * secret-carrying client channel, Run spawns the worker with a filtered environment and pipes its
 * output to reader threads that log it through a per-kind limiter, and a waiter thread reaps the
 * process and reports an end of its own. stopMu_ lets Stop and Run's hand-over of proc_ see each
 * other. clientMu_ guards the stub and the contexts of calls in flight, so Stop can cancel those
 * calls. The atomics reaped_ and stopping_ tell Stop and the waiter who ended the worker. The
 * destructor stops, joins the waiter, wakes the readers through the eventfd, then joins the rest.
 */
#include "vidforge/pipeworkerhandler/pipeworker_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>
#include <vector>

#include "tools/errors/status_format.h"
#include "tools/net/loopback_channel.h"
#include "tools/sys/errno_status.h"
#include "tools/workerproto/exit_status.h"
#include "tools/workerproto/worker_secret.h"

// The process environment, read by Run and filtered through WorkerEnvironment before it reaches
// the worker.
extern char** environ;

namespace vf::pipeworkerhandler {
namespace {

// How many reads a woken reader still relays before it gives up on a pipe
// that some other process keeps open.
constexpr int kDrainReads = 64;

// gRPC and absl use the same numeric status codes, so the cast keeps the code and the message
// unchanged.
absl::Status toStatus(const grpc::Status& st) {
  if (st.ok()) return absl::OkStatus();
  return absl::Status(static_cast<absl::StatusCode>(st.error_code()), st.error_message());
}

// 0, negatives and anything above 65535 are refused, for example 70000 or -1.
bool validPort(int32_t port) { return port > 0 && port <= 65535; }

// A prefix matches only when the name is strictly longer, so "GST_" alone is dropped while
// "GST_REGISTRY" is kept. Other names must match exactly, so "HOMEX" is dropped.
bool workerReads(std::string_view name) {
  constexpr std::string_view kPrefixes[] = {"GST_", "ORC_"};
  constexpr std::string_view kNames[] = {"HOME",         "XDG_CACHE_HOME",  "XDG_DATA_HOME",
                                         "TMPDIR",       "LD_LIBRARY_PATH", "GRPC_VERBOSITY",
                                         "GRPC_TRACE",   "ASAN_OPTIONS",    "UBSAN_OPTIONS",
                                         "LSAN_OPTIONS", "TSAN_OPTIONS"};
  for (auto prefix : kPrefixes)
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) return true;
  for (auto known : kNames)
    if (name == known) return true;
  return false;
}

}  // namespace

std::vector<std::string> WorkerEnvironment(const char* const* environment) {
  std::vector<std::string> kept;
  // A null list pointer yields an empty result rather than a crash.
  for (const char* const* e = environment; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // Entries with no '=' such as "GST_DEBUG" are skipped. Kept entries are copied whole, in input
    // order.
    if (eq != std::string_view::npos && workerReads(entry.substr(0, eq))) kept.emplace_back(entry);
  }
  return kept;
}

absl::StatusOr<std::string> NewWorkerSecret() {
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom may fill less than asked or be interrupted, so it repeats until all 32 bytes are in.
  // EINTR retries, and any other error is returned.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys::ErrnoStatus("getrandom");
    }
    got += static_cast<size_t>(n);
  }
  constexpr char kDigits[] = "0123456789abcdef";
  std::string secret;
  secret.reserve(2 * sizeof bytes);
  // Each byte becomes two lowercase hex digits, high nibble first (0xA7 gives "a7"), so 32 bytes
  // give 64 characters.
  for (unsigned char b : bytes) {
    secret += kDigits[b >> 4];
    secret += kDigits[b & 0xf];
  }
  return secret;
}

std::string Config::CallbackFromProcessGrpcAddress() const {
  if (callbackFromProcessPort == 0) return "";
  return "127.0.0.1:" + std::to_string(callbackFromProcessPort);
}

absl::StatusOr<std::unique_ptr<PipeworkerHandler>> NewPipeworkerHandler(const Config& config,
                                                                        Listener& listener,
                                                                        logger::Logger logger,
                                                                        Timeouts timeouts) {
  // Creating a channel never fails, so refuse targets that could never work.
  if (!validPort(config.processPort))
    return absl::InvalidArgumentError("invalid worker port " + std::to_string(config.processPort));
  // 0 is the one allowed "no callback server" value; any other value must be a real port.
  if (config.callbackFromProcessPort != 0 && !validPort(config.callbackFromProcessPort))
    return absl::InvalidArgumentError("invalid callback port " +
                                      std::to_string(config.callbackFromProcessPort));
  if (!workerproto::ValidWorkerSecret(config.secret))
    return absl::InvalidArgumentError("the worker's secret is missing or malformed");

  // The worker comes up a little after the client is made; reconnect quickly.
  auto connection =
      workerproto::WorkerSecretChannel("127.0.0.1:" + std::to_string(config.processPort),
                                       config.secret, net::LoopbackChannelArguments());
  // The constructor is private, so every handler is built here, after the checks above.
  return std::unique_ptr<PipeworkerHandler>(
      new PipeworkerHandler(config, listener, std::move(logger), timeouts, std::move(connection)));
}

PipeworkerHandler::PipeworkerHandler(const Config& config, Listener& listener,
                                     logger::Logger logger, Timeouts timeouts,
                                     std::shared_ptr<grpc::Channel> connection)
    : config_(config),
      listener_(listener),
      logger_(std::move(logger)),
      timeouts_(timeouts),
      procClientConnection_(std::move(connection)),
      procClient_(gstreamer::Pipeworker::NewStub(procClientConnection_)) {
  // The server is only built here; Run starts it on serverThread_.
  if (config_.callbackFromProcessPort != 0)
    server_ = newKeyFrameCallbackServer(logger_, listener_, config_.callbackFromProcessPort,
                                        timeouts_.callbackOffer, config_.secret);
}

PipeworkerHandler::~PipeworkerHandler() {
  // The waiter returns only when the process ends, which Stop's kill brings about, so Stop must
  // come before the join.
  Stop();
  // The kill above ends the process, so the waiter returns.
  if (waiter_.joinable()) waiter_.join();
  // The readers normally end at end of file; a descendant of the worker may
  // still hold the pipes open, so wake them.
  if (wakeReaders_) {
    // The eventfd is never read, so once written it stays readable and wakes both readers' polls.
    uint64_t one = 1;
    (void)!::write(wakeReaders_.Get(), &one, sizeof one);
  }
  if (stdoutReader_.joinable()) stdoutReader_.join();
  if (stderrReader_.joinable()) stderrReader_.join();
  if (serverThread_.joinable()) serverThread_.join();
}

absl::Status PipeworkerHandler::Run() {
  if (ran_) return absl::FailedPreconditionError("the worker handler runs only once");
  ran_ = true;

  if (server_) {
    // A failed start, such as a port already in use, is only logged: the worker is still started.
    serverThread_ = std::jthread([this] {
      if (absl::Status st = server_->Start(); !st.ok())
        logger_.Error("error start grpc callback server! err={}", st);
    });
  }

  std::string callbackAddress = config_.CallbackFromProcessGrpcAddress();
  logger_.Info("start process with command {}, port={}, callbackGrpcAddress={}", config_.pipeline,
               config_.processPort, callbackAddress);
  std::vector<std::string> args = {
      "-port=" + std::to_string(config_.processPort),
      "-callbackGrpcAddress=" + callbackAddress,
      "-pipeline=" + config_.pipeline,
      "-pingTimeout=" + std::to_string(config_.pingTimeoutMS),
  };
  if (config_.memoryLimitMiB > 0)
    args.push_back("-memoryLimitMiB=" + std::to_string(config_.memoryLimitMiB));
  if (config_.maxInputPixels > 0) {
    args.push_back("-maxInputPixels=" + std::to_string(config_.maxInputPixels));
  }

  // The secret goes in the environment, which only this user and root can
  // read, not on the command line, which every local user can.
  std::vector<std::string> environment = WorkerEnvironment(environ);
  environment.push_back(std::string(workerproto::kWorkerSecretVariable) + "=" + config_.secret);

  sys::UniqueFd outWrite;
  sys::UniqueFd errWrite;
  // Made before Spawn so the child gets the write ends as its stdout and stderr.
  startLogsWriter(outWrite, errWrite);
  auto child = sys::ChildProcess::Spawn(config_.pathToProcess, args,
                                        {.stdoutFd = outWrite.Get(),
                                         .stderrFd = errWrite.Get(),
                                         .environment = std::move(environment)});
  // Only the child may hold the write ends, so the readers see end of file
  // when it is gone.
  outWrite.Reset();
  errWrite.Reset();
  // proc_ is still empty here, so Stop only closes the server, the client and Done. exitCode_
  // stays 0.
  if (!child.ok()) {
    logger_.Error("Error start process: {}", child.status());
    Stop();
    return child.status();
  }

  {
    // Either an earlier Stop left stopped_ set for this check, or a later Stop finds proc_ already
    // set and kills it.
    std::lock_guard lock(stopMu_);
    proc_ = std::move(*child);
    if (stopped_) {
      // Stopped while the process was starting: nothing else will kill it.
      (void)proc_->Kill(SIGKILL);
    }
  }
  // Reported before the waiter starts, so the pid always comes before the 0 the waiter sends.
  listener_.OnWorkerProcess(proc_->Pid());
  waiter_ = std::jthread([this] { waitProcess(); });
  return absl::OkStatus();
}

// Example: "late packet 12 at 0:01\n" on stderr gives "err late packet # at #". The words without
// digits are copied, "12" becomes "#", and so does "0:01", because ':' is a word character.
std::string WorkerLineKind(std::string_view read, bool isErrPipe) {
  constexpr size_t kLongest = 256;
  std::string kind = isErrPipe ? "err " : "out ";
  std::string_view line = read.substr(0, read.find('\n'));
  auto isWordChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':' || c == '-' ||
           c == '_' || c == '+' || c == '/';
  };
  // The loop stops once the kind reaches 256 bytes, but a final word can overshoot that, hence the
  // resize below.
  for (size_t i = 0; i < line.size() && kind.size() < kLongest;) {
    if (!isWordChar(line[i])) {
      kind += line[i++];
      continue;
    }
    size_t end = i;
    bool digit = false;
    // '.', ':' and '/' count as word characters, so "12:00:01.101" or "gstreamer.cc:120" is one
    // word and becomes a single "#".
    while (end < line.size() && isWordChar(line[end])) {
      digit = digit || std::isdigit(static_cast<unsigned char>(line[end])) != 0;
      ++end;
    }
    if (digit) {
      kind += '#';
    } else {
      kind.append(line.substr(i, end - i));
    }
    i = end;
  }
  if (kind.size() > kLongest) kind.resize(kLongest);
  return kind;
}

void PipeworkerHandler::startLogsWriter(sys::UniqueFd& outWrite, sys::UniqueFd& errWrite) {
  // Close-on-exec keeps the eventfd out of the worker. When it cannot be made, no pipes or readers
  // are set up at all.
  wakeReaders_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeReaders_) {
    logger_.Warn("{}", sys::ErrnoStatus("eventfd"));
    return;
  }
  // A pipe that fails skips only its own stream.
  for (bool isErrPipe : {false, true}) {
    auto pipe = sys::MakePipe();
    if (!pipe.ok()) {
      logger_.Warn("{}", pipe.status());
      continue;
    }
    (isErrPipe ? errWrite : outWrite) = std::move(pipe->write);
    (isErrPipe ? stderrReader_ : stdoutReader_) =
        std::jthread([this, fd = std::move(pipe->read), isErrPipe]() mutable {
          readLogs(std::move(fd), isErrPipe);
        });
  }
}

void PipeworkerHandler::readLogs(sys::UniqueFd pipe, bool isErrPipe) {
  std::vector<char> buf(kLogBufferSize);
  std::shared_ptr<logger::KindLimiter> lines = config_.logLines;
  // Without a shared limiter each reader makes its own, so limits are counted per stream and per
  // start.
  if (!lines) lines = std::make_shared<logger::KindLimiter>();
  auto relay = [&](ssize_t n) {
    // A read that fills the whole buffer is dropped.
    if (static_cast<size_t>(n) == kLogBufferSize) return;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    // No value means the line is held back. A value counts the lines held back since its kind last
    // passed, and it is added to the log entry when above 0.
    auto suppressed = lines->Admit(WorkerLineKind(chunk, isErrPipe));
    if (!suppressed) return;
    logger::Logger log = *suppressed > 0 ? logger_.With({{"suppressed", *suppressed}}) : logger_;
    if (isErrPipe)
      log.Warn("from process: {}", chunk);
    else
      log.Info("from process: {}", chunk);
  };

  pollfd fds[2] = {{pipe.Get(), POLLIN, 0}, {wakeReaders_.Get(), POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake is checked before the pipe, so a reader ends even while a descendant of the worker
    // keeps the write end open.
    if (fds[1].revents != 0) {
      // Woken by the destructor: relay what is already there, then end.
      ::fcntl(pipe.Get(), F_SETFL, O_NONBLOCK);
      for (int i = 0; i < kDrainReads; ++i) {
        ssize_t n = ::read(pipe.Get(), buf.data(), buf.size());
        if (n <= 0) break;
        relay(n);
      }
      break;
    }
    ssize_t n = ::read(pipe.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // 0 is end of file: every write end is closed.
    if (n <= 0) break;
    relay(n);
  }
  pipe.Reset();
  logger_.Info("writer exited, isErrPipe={}", isErrPipe);
}

void PipeworkerHandler::waitProcess() {
  sys::ExitStatus status = proc_->Wait();
  // Set right after the reap, so Stop no longer kills a pid that the system may hand to another
  // process.
  reaped_.store(true);
  listener_.OnWorkerProcess(0);
  // Stop sets this before it kills: the worker ended because we ended it.
  if (stopping_.load()) return;
  // For example "exit status 33". The out-of-memory exit code gets the configured limit appended.
  std::string result = status.Success() ? "none" : status.ToString();
  if (status.exited && status.code == workerproto::kExitOutOfMemory)
    result +=
        " (out of memory under its limit of " + std::to_string(config_.memoryLimitMiB) + " MiB)";
  logger_.Error("Gstreamer was down!!! err={}", result);
  // A worker ended by a signal records -1. The value is stored before Stop closes Done, so an
  // owner woken by Done reads it final.
  exitCode_.store(status.exited ? status.code : -1);
  Stop();
  // After Stop, so that the owner may start the next worker on the same ports.
  listener_.OnWorkerEnded();
}

void PipeworkerHandler::Stop() {
  // The lock is held through the whole clean-up, so concurrent callers return only once it is
  // done.
  std::lock_guard lock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  stopping_.store(true);
  // The callback port and the client go first, so that whoever sees Done
  // closed may reuse the port at once.
  if (server_) server_->Stop();
  {
    std::lock_guard clientLock(clientMu_);
    // Cancelling makes blocked calls return CANCELLED. With procClient_ reset, later calls fail at
    // once in call.
    for (grpc::ClientContext* ctx : callsInFlight_) ctx->TryCancel();
    procClient_.reset();
    procClientConnection_.reset();
  }
  Done_.Close();
  // A worker that ended by itself is reaped already: nothing to kill.
  if (proc_ && !reaped_.load()) {
    if (absl::Status st = proc_->Kill(SIGKILL); !st.ok()) logger_.Warn("error kill process {}", st);
  }
}

template <typename Request, typename Response>
absl::Status PipeworkerHandler::call(grpc::Status (gstreamer::Pipeworker::Stub::*method)(
                                         grpc::ClientContext*, const Request&, Response*),
                                     const Request& request, Response* response) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeouts_.call);
  std::shared_ptr<gstreamer::Pipeworker::Stub> stub;
  {
    std::lock_guard lock(clientMu_);
    if (!procClient_) return absl::CancelledError("the connection to the worker is closed");
    // Copying the shared_ptr keeps the stub alive through the call even if Stop resets procClient_
    // meanwhile.
    stub = procClient_;
    // The context is registered before the call and erased after it under the same lock, so Stop
    // only cancels contexts that are still alive.
    callsInFlight_.insert(&ctx);
  }
  // Used when the caller wants no answer, since the stub needs somewhere to write one.
  Response own;
  grpc::Status st = ((*stub).*method)(&ctx, request, response != nullptr ? response : &own);
  {
    std::lock_guard lock(clientMu_);
    callsInFlight_.erase(&ctx);
  }
  // Relaxed order is enough here, because this flag orders no other data.
  if (st.ok()) answered_.store(true, std::memory_order_relaxed);
  return toStatus(st);
}

absl::Status PipeworkerHandler::InsertKeyFrame() {
  absl::Status st =
      call(&gstreamer::Pipeworker::Stub::RequestKeyFrame, gstreamer::RequestKeyFrameRequest());
  if (st.ok()) logger_.Info("key frame requested by handler!");
  return st;
}

absl::Status PipeworkerHandler::SetBitrate(int64_t bitrate) {
  gstreamer::SetBitrateRequest request;
  // The low 32 bits, as two's complement.
  request.set_bitrate(static_cast<int32_t>(static_cast<uint32_t>(bitrate)));
  absl::Status st = call(&gstreamer::Pipeworker::Stub::SetBitrate, request);
  if (st.ok()) logger_.Info("set bitrate requested by handler!");
  return st;
}

absl::Status PipeworkerHandler::Ping(gstreamer::PingResponse* answer) {
  return call(&gstreamer::Pipeworker::Stub::Ping, gstreamer::PingRequest(), answer);
}

}  // namespace vf::pipeworkerhandler
