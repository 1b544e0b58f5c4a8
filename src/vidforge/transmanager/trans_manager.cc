/*
 * Keeps the table of running outputs and routes control calls to them. AddOutput validates and
 * pins the request, reserves id, target slot and CPU cost under the write lock, starts the
 * transcoder with no lock held, then publishes it or rolls every reservation back. A stop callback
 * on each output's Done hands it to a reaper task, which closes it, returns its ports and cost,
 * drops its entry and wakes StopAll or the drain's idle hook through live_. Other calls look the
 * output up under the read lock and hand their event over without blocking the caller for long.
 */
#include "vidforge/transmanager/trans_manager.h"

#include <utility>
#include <vector>

#include "tools/errors/errors.h"
#include "tools/errors/status_format.h"
#include "vidforge/capacity/cost.h"
#include "vidforge/metrics/metrics.h"
#include "vidforge/metrics/output_metrics.h"
#include "vidforge/pipeworkerhandler/pipeworker_handler.h"
#include "vidforge/requestcheck/request_check.h"

namespace vf::transmanager {

namespace {

// What the settings allow an output to ask for, and where the service
// itself listens.
requestcheck::Policy policyOf(const configs::Config& c) {
  requestcheck::Policy p;
  p.maxWidth = c.MaxOutputWidth;
  p.maxHeight = c.MaxOutputHeight;
  p.maxFrameRate = c.MaxOutputFrameRate;
  p.maxBitrateKbit = c.MaxOutputBitrateKbit;
  p.targetNetworks = c.TargetAllowedNetworks;
  p.callbackNetworks = c.CallbackAllowedNetworks;
  // A NetAddr that is not a literal IP address adds no own address to the policy.
  if (auto own = net::IpAddress::Parse(c.NetAddr)) p.ownAddresses.push_back(*own);
  const std::pair<int32_t, const char*> listeners[] = {
      {c.GRPCPort, "control (GRPC_PORT)"},
      {c.HTTPPort, "HTTP (HTTP_PORT)"},
      {c.PprofPort, "profiling (PPROF_PORT)"},
  };
  // A port of zero or less is not listed, so an unset listener blocks nothing.
  for (const auto& [port, what] : listeners)
    if (port > 0) p.ownPorts.push_back({port, port, what});
  // The upper end is raised to the lower one when it is below it: MIN 5000 and MAX 4000 give the
  // range 5000..5000.
  if (c.MinInternalUDPPort > 0)
    p.ownPorts.push_back({c.MinInternalUDPPort,
                          std::max(c.MinInternalUDPPort, c.MaxInternalUDPPort),
                          "internal UDP (MIN_INTERNAL_UDP_PORT..MAX_INTERNAL_UDP_PORT)"});
  return p;
}

}  // namespace

absl::Status DrainingError() {
  return absl::UnavailableError(
      "vidforge is draining: it takes no new outputs, ask another instance");
}

TransManager::TransManager(logger::Logger logger, const configs::Config& config,
                           std::shared_ptr<grpcClients::MK> mk, Options options)
    : config_(config),
      policy_(policyOf(config)),
      logger_(std::move(logger)),
      freePortsGetter_(config.MinInternalUDPPort, config.MaxInternalUDPPort, 2),
      mk_(std::move(mk)),
      options_(std::move(options)) {
  // Both regulator stamps start 1,000,000 clock units (milliseconds for the default clock) before
  // construction, so the first key-frame and NACK requests are measured against a time long past.
  int64_t start = options_.clock() - 1000000;
  regulativeRTCPtimePli_.store(start);
  regulativeRTCPtimeNack_.store(start);
}

absl::StatusOr<std::unique_ptr<TransManager>> NewTransManager(logger::Logger logger,
                                                              const configs::Config& config,
                                                              std::shared_ptr<grpcClients::MK> mk,
                                                              Options options) {
  return std::unique_ptr<TransManager>(
      new TransManager(std::move(logger), config, std::move(mk), std::move(options)));
}

// StopAll waits up to an hour and kills the workers of outputs still ending after that; the joins
// then wait for the reapers and any hand-off still offering, and those tasks use this.
TransManager::~TransManager() {
  // Without notice nothing waits on the controller, so every output ends
  // as fast as its worker dies.
  StopAll(false, std::chrono::hours(1));
  reapers_.JoinAll();
  handoffs_.JoinAll();
  // Before the ledger in options_ may go: entries hold their reservations.
  outputs_.clear();
}

absl::StatusOr<vidforge::Address> TransManager::AddOutput(
    const vidforge::AddVideoOutputRequest& request) {
  // Over-long ids never reach the table, a log line or a metric label.
  if (auto st = requestcheck::CheckAddRequestLimits(request); !st.ok()) return st;
  const std::string& id = request.id();
  // Taken before any check, so the output's counters record when it was asked for.
  const auto asked = metrics::OutputCounters::Clock::now();
  // Judged before anything is booked, taken or started.
  net::IpAddress targetIP;
  auto admitted = admit(request, targetIP);
  if (!admitted.ok()) return admitted.status();
  // The admitted copy, with host names replaced by the addresses they resolved to; everything
  // below uses it, and only the id and event id come from the original request.
  const vidforge::AddVideoOutputRequest& run = *admitted;
  const std::string target = targetIP.Text();
  // Given back when this call fails, kept by the output once published.
  capacity::Reservation cost;
  {
    std::unique_lock lock(mutex_);
    // Shutdown is checked before drain, and a duplicate id includes one still being added (a null
    // entry).
    if (stopping_) return absl::UnavailableError("vidforge is shutting down");
    if (draining_) return DrainingError();
    if (outputs_.count(id) != 0) return errors::AlreadyExist();
    // A limit of zero or less means no per-target limit; with 2 and two outputs already sending to
    // the target, the third is refused.
    if (config_.MaxOutputsPerTarget > 0) {
      auto it = targets_.find(target);
      if (it != targets_.end() && it->second >= config_.MaxOutputsPerTarget)
        return requestcheck::TargetBusyError(targetIP, it->second, config_.MaxOutputsPerTarget);
    }
    if (options_.capacity) {
      // Booked with the id in one step: concurrent adds cannot overshoot.
      const auto& q = run.quality();
      auto booked = options_.capacity->Reserve(
          capacity::OutputCost(run.outcodec(), q.width(), q.height(), q.framerate()));
      if (!booked.ok()) {
        // The write lock is released before logging; cost is still empty here, so nothing is
        // booked.
        lock.unlock();
        logger_.Warn("output {} of event {} refused: {}", id, request.eventid(),
                     std::string(booked.status().message()));
        return booked.status();
      }
      cost = std::move(*booked);
    }
    outputs_.emplace(id, nullptr);  // reserved: other calls see "not exist"
    ++targets_[target];
  }
  // Captures id and target by reference; it drops only the table entry and the target count.
  auto unreserve = [&] {
    std::unique_lock lock(mutex_);
    outputs_.erase(id);
    untarget(target);
  };

  auto ports = portgetter::OutputPortsLease::Take(freePortsGetter_);
  if (!ports.ok()) {
    std::size_t holding;
    {
      std::shared_lock lock(mutex_);
      // Counts every other entry, reserved ones included: with 5 entries the message reports 4
      // others.
      holding = outputs_.size() - 1;  // without this one
    }
    unreserve();
    // The range in outputs, as the README counts it.
    const int fits = freePortsGetter_.Candidates() / portgetter::kPortsPerOutput;
    // Keeps the lease's status code and only extends its message.
    return absl::Status(
        ports.status().code(),
        fmt::format("{}: the range holds {} output{} ({} ports each, every second port "
                    "number: {} numbers of the range per output), {} other output{} hold ports "
                    "now; ports bound by other programs are skipped",
                    std::string(ports.status().message()), fits, fits == 1 ? "" : "s",
                    portgetter::kPortsPerOutput, 2 * portgetter::kPortsPerOutput, holding,
                    holding == 1 ? "" : "s"));
  }
  auto outLogger = logger_.Named(fmt::format("eventID={}, trID={}", request.eventid(), id));
  // A copy per output, so each gets its own secret and counters while options_ stays as it was.
  auto outOptions = options_.transcoder;
  auto secret = pipeworkerhandler::NewWorkerSecret();
  if (!secret.ok()) {
    unreserve();
    return absl::InternalError("no secret for the output's worker: " +
                               std::string(secret.status().message()));
  }
  // The secret goes both to the worker's options and, moved, into the live view's description.
  outOptions.workerSecret = *secret;
  auto description = describe(run, ports->Ports());
  description.workerSecret = std::move(*secret);
  outOptions.counters =
      metrics::Outputs().NewCounters(id, request.eventid(), asked, std::move(description));
  auto created = transcoder::NewTranscoder(ports->Ports(), outLogger, config_, run, mk_,
                                           std::move(outOptions));
  if (!created.ok()) {
    // Nothing of it ran: its sockets are closed now and the ports go back.
    unreserve();
    return created.status();
  }
  // Shared, because the table entry, the end hook and a reaper task may all hold it.
  std::shared_ptr<transcoder::Transcoder> tr = std::move(*created);
  // A transcoder that fails to start is closed on a reaper task and its ports go back only after
  // Close.
  if (auto st = tr->Run(); !st.ok()) {
    unreserve();
    discard(std::move(tr), std::move(*ports));
    return st;
  }

  // Read before the lease is moved into the output on the next lines.
  const int inputPort = ports->Ports().input;
  auto out = std::make_shared<Output>();
  out->tr = tr;
  out->outCodec = run.outcodec();
  out->target = target;
  out->ports = std::move(*ports);
  {
    std::unique_lock lock(mutex_);
    // StopAll collects only published entries, so an output published after its snapshot would
    // never get its Stop.
    if (stopping_) {
      // The shutdown began while this output was starting: it would not be
      // stopped, so it does not start at all.
      outputs_.erase(id);
      untarget(target);
      lock.unlock();
      discard(std::move(out->tr), std::move(out->ports));
      return absl::UnavailableError("vidforge is shutting down");
    }
    if (draining_) {
      // Likewise for a drain: the instance may already be on its way out.
      outputs_.erase(id);
      untarget(target);
      lock.unlock();
      discard(std::move(out->tr), std::move(out->ports));
      return DrainingError();
    }
    // The cost moves into the entry only on publishing; every earlier return gives it back.
    out->cost = std::move(cost);
    outputs_[id] = out;
    {
      std::lock_guard endLock(endMu_);
      // Counted before the end hook is installed, so a reap that starts at once always finds this
      // output counted and live_ cannot drop below zero.
      ++live_;
    }
    // Runs at once when the output has already ended.
    std::weak_ptr<Output> weak = out;
    out->onEnd.emplace(tr->Done().Token(), std::function<void()>([this, weak] {
                         if (auto o = weak.lock()) reapers_.Spawn([this, o] { reap(o); });
                       }));
  }
  // Per-event metrics are updated only for published outputs, after the lock is released; reap
  // undoes both.
  metrics::IncUserInEvent(tr->GetEventID(), config_.Organization);
  metrics::Outputs().Add(tr->Counters());

  // The caller sends its RTP to the service's own address and the output's input port.
  vidforge::Address addr;
  addr.set_ip(config_.NetAddr);
  addr.set_port(inputPort);
  return addr;
}

// Both policy checks run on the request as sent; only then are addresses pinned, the target first
// and the optional callback second, into a copy.
absl::StatusOr<vidforge::AddVideoOutputRequest> TransManager::admit(
    const vidforge::AddVideoOutputRequest& request, net::IpAddress& target) const {
  if (auto st = requestcheck::CheckAddRequest(request); !st.ok()) return st;
  if (auto st = requestcheck::CheckOutputParams(request, policy_); !st.ok()) return st;
  vidforge::AddVideoOutputRequest run = request;
  // The address the output will use for `a`, every address of a host name
  // checked; a host name is replaced by that address.
  auto pin = [this](std::string_view field, vidforge::Address& a,
                    const std::vector<net::IpNetwork>& allowed) -> absl::StatusOr<net::IpAddress> {
    // A literal address is checked as it is and the field is left unchanged.
    if (auto literal = net::IpAddress::Parse(a.ip())) {
      if (auto st = requestcheck::CheckDestination(field, *literal, a.port(), allowed, policy_);
          !st.ok())
        return st;
      return *literal;
    }
    auto resolved = options_.resolve(a.ip());
    if (!resolved.ok())
      return requestcheck::LimitError(
          fmt::format("{}.IP {}", field, std::string(resolved.status().message())));
    // A resolver that succeeds with no address is refused too, so front() below always has an
    // element.
    if (resolved->empty())
      return requestcheck::LimitError(fmt::format("{}.IP \"{}\" has no address", field, a.ip()));
    for (const auto& ip : *resolved) {
      if (auto st = requestcheck::CheckDestination(field, ip, a.port(), allowed, policy_); !st.ok())
        return requestcheck::LimitError(
            fmt::format("{} (\"{}\" resolves to it)", std::string(st.message()), a.ip()));
    }
    // The field is rewritten to the first address so the worker sends exactly where the check
    // looked.
    a.set_ip(resolved->front().Text());
    return resolved->front();
  };
  auto t = pin("TargetAddress", *run.mutable_targetaddress(), policy_.targetNetworks);
  if (!t.ok()) return t.status();
  target = *t;
  if (run.has_callbackaddress()) {
    auto c = pin("CallbackAddress", *run.mutable_callbackaddress(), policy_.callbackNetworks);
    if (!c.ok()) return c.status();
  }
  return run;
}

// A missing key is ignored, and a count that reaches zero is erased, so targets_ never holds idle
// targets.
void TransManager::untarget(const std::string& target) {
  auto it = targets_.find(target);
  if (it != targets_.end() && --it->second <= 0) targets_.erase(it);
}

metrics::OutputDescription TransManager::describe(const vidforge::AddVideoOutputRequest& request,
                                                  const portgetter::OutputPorts& ports) const {
  // host:port, the host in brackets when it is an IPv6 address.
  auto hostPort = [](const std::string& host, int port) {
    return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port)
                                               : fmt::format("[{}]:{}", host, port);
  };
  metrics::OutputDescription d;
  d.inCodec = vidforge::Codecs_Name(request.incodec());
  d.outCodec = vidforge::Codecs_Name(request.outcodec());
  d.width = request.quality().width();
  d.height = request.quality().height();
  d.frameRate = request.quality().framerate();
  d.inputAddress = hostPort(config_.NetAddr, ports.input);
  d.targetAddress = hostPort(request.targetaddress().ip(), request.targetaddress().port());
  d.workerPort = ports.worker;
  // The same cost function AddOutput books with, so the view shows what the ledger holds.
  d.cpuCostCores = capacity::OutputCost(request.outcodec(), d.width, d.height, d.frameRate);
  return d;
}

void TransManager::discard(std::shared_ptr<transcoder::Transcoder> tr,
                           portgetter::OutputPortsLease ports) {
  // Stopped without notice, since the controller never learned of this output.
  tr->Stop(false);
  auto held = std::make_shared<portgetter::OutputPortsLease>(std::move(ports));
  reapers_.Spawn([tr = std::move(tr), held]() mutable {
    tr->Close();
    // Released only after Close, when the output's sockets are closed, so a new output cannot be
    // handed ports still bound.
    held->Release();
  });
}

// The steps keep an order: resources go back only after Close, the entry is dropped only after
// them, and live_ drops last, so StopAll returns only once the removal notice has been sent.
void TransManager::reap(std::shared_ptr<Output> out) {
  const auto& tr = out->tr;
  tr->Close();
  // The worker is gone and every socket closed: the ports and the CPU may
  // go out again.
  out->ports.Release();
  out->cost.Release();
  metrics::Outputs().Remove(tr->Counters().get());
  metrics::DecUserInEvent(tr->GetEventID(), config_.Organization);
  {
    std::unique_lock lock(mutex_);
    auto it = outputs_.find(tr->GetID());
    // Erases only when the entry still maps to this output; the target count is dropped either
    // way.
    if (it != outputs_.end() && it->second == out) outputs_.erase(it);
    untarget(out->target);
    logger_.Info("transcoder {} removed, eventID = {}", tr->GetID(), tr->GetEventID());
  }
  // Outside every lock, since it may block up to the controller call's deadline.
  tr->SendEndNotice();
  std::function<void()> idle;
  {
    std::lock_guard lock(endMu_);
    --live_;
    // Taken out under the lock and emptied, so the idle hook runs once, outside the lock.
    if (live_ == 0) idle = std::exchange(idle_, nullptr);
    ended_.notify_all();
  }
  if (idle) idle();
}

void TransManager::Drain(std::function<void()> idle) {
  {
    std::unique_lock lock(mutex_);
    // Only the first drain counts; a later call's idle hook is dropped.
    if (draining_) return;
    draining_ = true;
  }
  {
    std::lock_guard lock(endMu_);
    // live_ is read under endMu_, the lock reap decrements it under, so the hook is either stored
    // before the last reap takes it or run here at once.
    if (live_ != 0) {
      idle_ = std::move(idle);
      return;
    }
  }
  idle();
}

// Setting stopping_ first makes every add still in progress refuse itself when it tries to
// publish, so no output escapes the snapshot below.
bool TransManager::StopAll(bool notify, std::chrono::milliseconds wait, std::stop_token abort) {
  std::vector<std::shared_ptr<Output>> all;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (auto& [id, out] : outputs_)
      if (out) all.push_back(out);
  }
  // Stop never blocks, so every output starts ending at once and they end in parallel on their
  // reapers.
  for (auto& out : all) out->tr->Stop(notify);
  bool ended;
  {
    std::unique_lock lock(endMu_);
    ended = ended_.wait_for(lock, abort, wait, [&] { return live_ == 0; });
  }
  if (!ended) {
    // Whatever still ends waits on the controller or on a stuck call: leave
    // it, but leave no worker behind.
    for (auto& out : all) out->tr->KillWorker();
  }
  return ended;
}

std::shared_ptr<TransManager::Output> TransManager::findOutput(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = outputs_.find(id);
  // May return a null entry for an id still being added; callers treat null as not found.
  return it == outputs_.end() ? nullptr : it->second;
}

std::shared_ptr<transcoder::Transcoder> TransManager::find(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = outputs_.find(id);
  return it == outputs_.end() || !it->second ? nullptr : it->second->tr;
}

// Reserved ids are not counted.
std::size_t TransManager::Size() const {
  std::shared_lock lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, out] : outputs_)
    if (out) ++n;
  return n;
}

absl::Status TransManager::RemoveOutput(const std::string& id) {
  if (auto st = requestcheck::CheckIDLength("ID", id); !st.ok()) return st;
  auto tr = find(id);
  if (!tr) return errors::NotExist();
  // Returns at once; the reaper finishes the output. A second call before the reap also succeeds,
  // since only the first Stop counts.
  tr->Stop(false);
  return absl::OkStatus();
}

absl::Status TransManager::SetOutputLive(const std::string& id) {
  if (auto st = requestcheck::CheckIDLength("ID", id); !st.ok()) return st;
  auto tr = find(id);
  if (!tr) return errors::NotExist();
  // Returns OK whatever the hand-off's outcome; a ping not taken within the hand-off wait is only
  // logged.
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
  // A zero wait first, on the caller's thread: when the output's task is waiting now, no pooled
  // task is used and result runs here.
  if (offer(std::chrono::milliseconds(0))) {
    result(true);
    return;
  }
  handoffs_.Spawn([this, offer = std::move(offer), result = std::move(result)] {
    // Otherwise result runs on the pooled task after up to options_.handoff.
    result(offer(options_.handoff));
  });
}

absl::Status TransManager::InsertKeyFrame(const std::string& id) {
  if (auto st = requestcheck::CheckIDLength("ID", id); !st.ok()) return st;
  auto tr = find(id);
  if (!tr) return errors::NotExist();
  // Only the regulator can fail this call; the lambda always returns OK, so the log line below
  // means the request passed it, not that the output took it.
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
    logger_.Warn("{}", st);
    return st;
  }
  logger_.Info("pli written");
  return absl::OkStatus();
}

absl::Status TransManager::WriteNacks(
    const std::string& id, const google::protobuf::RepeatedPtrField<vidforge::NackPair>& nacks) {
  // Refused before the regulator: an oversized request takes no one's slot.
  if (auto st = requestcheck::CheckIDLength("ID", id); !st.ok()) return st;
  // The count is checked before the regulator, like the id.
  if (auto st = requestcheck::CheckNackCount(nacks.size()); !st.ok()) return st;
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
        // Runs on the caller's thread within the regulator, so a failure of the transcoder's write
        // is returned to the caller.
        return tr->WriteNacks(pairs);
      },
      options_.clock);
  if (!st.ok()) {
    logger_.Error("{}", st);
    return st;
  }
  logger_.Info("nacks written (possibly partially)");
  return absl::OkStatus();
}

absl::Status TransManager::SetBitrate(const std::string& id, int64_t bitrate) {
  if (auto st = requestcheck::CheckIDLength("OutputID", id); !st.ok()) return st;
  // The entry, not only the transcoder, since the check needs the output's codec.
  auto out = findOutput(id);
  if (!out) return errors::NotExist();
  // In the unit of the output's encoder, which gets the value as it is.
  if (auto st = requestcheck::CheckBitrate(out->outCodec, bitrate, policy_); !st.ok()) return st;
  auto tr = out->tr;
  // Like the other hand-offs, the call returns OK before the bitrate is taken; the outcome is only
  // logged.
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

}  // namespace vf::transmanager
