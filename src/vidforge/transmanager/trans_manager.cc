#include "vidforge/transmanager/trans_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "tools/errors/errors.h"
#include "vidforge/metrics/metrics.h"

namespace vf::transmanager {

namespace {

// The termination signals handled by the shutdown task. A signal counts only
// when it was sent from outside (kill, sigqueue, tgkill); a real fault keeps
// its default action.
constexpr std::array<int, 6> kShutdownSignals = {SIGTERM, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGSYS};

// Write end of the pipe from the signal handler to the shutdown task.
std::atomic<int> gSignalPipe{-1};

void onSignal(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code > 0) {
    // Raised by the hardware or the kernel for this thread: restore the
    // default action so that the faulting instruction ends the process.
    signal(sig, SIG_DFL);
    return;
  }
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    int saved = errno;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
    errno = saved;
  }
}

}  // namespace

const char* SignalDescription(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGSEGV:
      return "segmentation fault";
    case SIGBUS:
      return "bus error";
    case SIGILL:
      return "illegal instruction";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal";
  }
}

TransManager::TransManager(logger::Logger logger, const configs::Config& config,
                           std::shared_ptr<grpcClients::MK> mk, Options options)
    : config_(config),
      logger_(std::move(logger)),
      freePortsGetter_(config.MinInternalUDPPort, config.MaxInternalUDPPort, 2),
      mk_(std::move(mk)),
      options_(std::move(options)) {
  int64_t start = options_.clock() - 1000000;
  regulativeRTCPtimePli_.store(start);
  regulativeRTCPtimeNack_.store(start);
  if (!options_.exit) options_.exit = [](int code) { ::_exit(code); };
}

absl::StatusOr<std::unique_ptr<TransManager>> NewTransManager(logger::Logger logger,
                                                              const configs::Config& config,
                                                              std::shared_ptr<grpcClients::MK> mk,
                                                              Options options) {
  std::unique_ptr<TransManager> m(
      new TransManager(std::move(logger), config, std::move(mk), std::move(options)));
  if (m->options_.watchSignals) {
    auto* self = m.get();
    m->shutdownTask_ = std::jthread([self](std::stop_token st) { self->signalTask(st); });
  }
  return m;
}

TransManager::~TransManager() {
  shutdownTask_ = {};  // request stop and join
  std::map<std::string, std::shared_ptr<transcoder::Transcoder>> all;
  {
    std::unique_lock lock(mutex_);
    all = transcoders_;
  }
  for (auto& [id, tr] : all) tr->Stop(false);
  watchers_.JoinAll();
  handoffs_.JoinAll();
}

absl::StatusOr<vidforge::Address> TransManager::AddOutput(
    const vidforge::AddVideoOutputRequest& request) {
  std::unique_lock lock(mutex_);
  if (transcoders_.count(request.id()) != 0) return errors::AlreadyExist();

  std::array<int, 4> ports{};  // input, worker, callback, pipeline
  for (std::size_t i = 0; i < ports.size(); ++i) {
    auto port = freePortsGetter_.GetFreePort();
    if (!port.ok()) {
      for (std::size_t j = 0; j < i; ++j) freePortsGetter_.DeletePort(ports[j]);
      return port.status();
    }
    ports[i] = *port;
  }
  auto releaseAll = [&] {
    for (int p : ports) freePortsGetter_.DeletePort(p);
  };

  auto outLogger =
      logger_.Named(fmt::format("eventID={}, trID={}", request.eventid(), request.id()));
  auto created = transcoder::NewTranscoder(ports[0], ports[1], ports[2], ports[3], outLogger,
                                           config_, request, mk_, options_.transcoder);
  if (!created.ok()) {
    releaseAll();
    return created.status();
  }
  std::shared_ptr<transcoder::Transcoder> tr = std::move(*created);
  if (auto st = tr->Run(); !st.ok()) {
    tr->Stop(false);
    releaseAll();
    return st;
  }

  watchers_.Spawn([this, tr, ports] { endWatcher(tr, ports); });
  transcoders_[request.id()] = tr;
  metrics::IncUserInEvent(tr->GetEventID(), config_.Organization);

  vidforge::Address addr;
  addr.set_ip(config_.NetAddr);
  addr.set_port(ports[0]);
  return addr;
}

void TransManager::endWatcher(std::shared_ptr<transcoder::Transcoder> tr,
                              std::array<int, 4> ports) {
  tr->Done().Wait();
  // input, pipeline, callback, worker
  freePortsGetter_.DeletePort(ports[0]);
  freePortsGetter_.DeletePort(ports[3]);
  freePortsGetter_.DeletePort(ports[2]);
  freePortsGetter_.DeletePort(ports[1]);
  metrics::DecUserInEvent(tr->GetEventID(), config_.Organization);
  {
    std::unique_lock lock(mutex_);
    auto it = transcoders_.find(tr->GetID());
    if (it != transcoders_.end() && it->second == tr) transcoders_.erase(it);
    logger_.Info("transcoder {} removed, eventID = {}", tr->GetID(), tr->GetEventID());
  }
}

std::shared_ptr<transcoder::Transcoder> TransManager::find(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = transcoders_.find(id);
  return it == transcoders_.end() ? nullptr : it->second;
}

std::size_t TransManager::Size() const {
  std::shared_lock lock(mutex_);
  return transcoders_.size();
}

absl::Status TransManager::RemoveOutput(const std::string& id) {
  auto tr = find(id);
  if (!tr) return errors::NotExist();
  tr->Stop(false);
  return absl::OkStatus();
}

absl::Status TransManager::SetOutputLive(const std::string& id) {
  auto tr = find(id);
  if (!tr) return errors::NotExist();
  handOff([tr](std::chrono::milliseconds wait) { return tr->Ping(wait); },
          [this, tr](bool taken) {
            if (!taken)
              logger_.Warn("can't ping transcoder! id={} eventID={}", tr->GetID(),
                           tr->GetEventID());
          });
  return absl::OkStatus();
}

void TransManager::handOff(std::function<bool(std::chrono::milliseconds)> offer,
                           std::function<void(bool)> result) {
  if (offer(std::chrono::milliseconds(0))) {
    result(true);
    return;
  }
  handoffs_.Spawn([this, offer = std::move(offer), result = std::move(result)] {
    result(offer(options_.handoff));
  });
}

absl::Status TransManager::InsertKeyFrame(const std::string& id) {
  auto tr = find(id);
  if (!tr) return errors::NotExist();
  auto st = trotller::RunWithTimeRegulate(
      regulativeRTCPtimePli_, config_.RegulativePLIIntervalMs,
      [&] {
        handOff([tr](std::chrono::milliseconds wait) { return tr->RequestKeyFrame(wait); },
                [this, tr](bool taken) {
                  if (!taken)
                    logger_.Warn("can't InsertKeyFrame transcoder! id={} eventID={}", tr->GetID(),
                                 tr->GetEventID());
                });
        return absl::OkStatus();
      },
      options_.clock);
  if (!st.ok()) {
    logger_.Warn("{}", std::string(st.message()));
    return st;
  }
  logger_.Info("pli written");
  return absl::OkStatus();
}

absl::Status TransManager::WriteNacks(
    const std::string& id, const google::protobuf::RepeatedPtrField<vidforge::NackPair>& nacks) {
  auto tr = find(id);
  if (!tr) return errors::NotExist();
  auto st = trotller::RunWithTimeRegulate(
      regulativeRTCPtimeNack_, config_.RegulativeNackIntervalMs,
      [&] {
        std::vector<transcoder::NackPair> pairs;
        pairs.reserve(nacks.size());
        for (const auto& n : nacks)
          pairs.push_back({static_cast<uint16_t>(n.packetid() & 0xFFFF),
                           static_cast<uint16_t>(n.lostpackets() & 0xFFFF)});
        return tr->WriteNacks(pairs);
      },
      options_.clock);
  if (!st.ok()) {
    logger_.Error("{}", std::string(st.message()));
    return st;
  }
  logger_.Info("nacks written (possibly partially)");
  return absl::OkStatus();
}

absl::Status TransManager::SetBitrate(const std::string& id, int64_t bitrate) {
  auto tr = find(id);
  if (!tr) return errors::NotExist();
  handOff([tr, bitrate](
              std::chrono::milliseconds wait) { return tr->RequestUpdateBitrate(bitrate, wait); },
          [this, tr, bitrate](bool taken) {
            if (taken)
              logger_.Info("bitrate set");
            else
              logger_.Warn("failed to set bitrate do to timeout: transcoderID: {}, Bitrate: {}",
                           tr->GetID(), bitrate);
          });
  return absl::OkStatus();
}

void TransManager::Shutdown(int sig) {
  logger_.Info("vidforge graceful down, sig = {}", SignalDescription(sig));
  if (options_.deregister) options_.deregister();
  {
    std::shared_lock lock(mutex_);
    for (auto& [id, tr] : transcoders_) tr->Stop(true);
  }
  options_.exit(0);
}

void TransManager::signalTask(std::stop_token stop) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    logger_.Error("can't watch signals: {}", std::strerror(errno));
    return;
  }
  sys::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  sys::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback onStop(stop, [&] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.Get(), &one, sizeof one);
  });

  gSignalPipe.store(writeEnd.Get());
  struct sigaction sa {};
  sa.sa_sigaction = onSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  std::array<struct sigaction, kShutdownSignals.size()> previous{};
  for (std::size_t i = 0; i < kShutdownSignals.size(); ++i)
    sigaction(kShutdownSignals[i], &sa, &previous[i]);

  int sig = 0;
  while (!stop.stop_requested() && sig == 0) {
    pollfd p[2] = {{readEnd.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    unsigned char b;
    if (::read(readEnd.Get(), &b, 1) == 1) sig = b;
  }

  // Nothing more is forwarded once the task ends; restore what was there.
  for (std::size_t i = 0; i < kShutdownSignals.size(); ++i)
    sigaction(kShutdownSignals[i], &previous[i], nullptr);
  gSignalPipe.store(-1);
  if (sig != 0) Shutdown(sig);
}

}  // namespace vf::transmanager
