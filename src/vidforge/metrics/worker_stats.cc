/*
 * Fetches per-worker send counters from each worker's Stats call on the loopback address and turns
 * them into one optional entry per requested worker. Read first asks clientsFor for one client per
 * entry, reusing a cached client when both port and secret match and dropping the others under
 * mu_. It then starts every call on one local completion queue with a shared deadline and collects
 * the answers by tag. Calls that fail, were never started or stay unfinished leave their entry
 * empty.
 */
#include "vidforge/metrics/worker_stats.h"

#include <grpcpp/grpcpp.h>

#include "gstproto/gstreamer.grpc.pb.h"
#include "tools/net/loopback_channel.h"
#include "tools/workerproto/worker_secret.h"

namespace vf::metrics {
namespace {

// How long past the deadline a reading still waits for gRPC to report the
// expired calls before it cancels them itself.
constexpr std::chrono::milliseconds kGrace{50};

// State of one asynchronous Stats call; it must stay in place until its tag comes back, since gRPC
// writes into response and status.
struct StatsCall {
  grpc::ClientContext ctx;
  gstreamer::StatsResponse response;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<gstreamer::StatsResponse>> rpc;
  bool finished = false;
};

}  // namespace

// Owns one channel and stub built from the worker's port and secret; the stored secret is what
// clientsFor compares to decide reuse.
class WorkerStatsReader::Stub {
 public:
  explicit Stub(const WorkerEndpoint& worker)
      : secret_(worker.secret),
        stub_(gstreamer::Pipeworker::NewStub(
            workerproto::WorkerSecretChannel("127.0.0.1:" + std::to_string(worker.port),
                                             worker.secret, net::LoopbackChannelArguments()))) {}
  gstreamer::Pipeworker::Stub& Get() { return *stub_; }
  const std::string& Secret() const { return secret_; }

 private:
  const std::string secret_;
  std::unique_ptr<gstreamer::Pipeworker::Stub> stub_;
};

WorkerStatsReader::WorkerStatsReader(std::chrono::milliseconds deadline) : deadline_(deadline) {}

WorkerStatsReader::~WorkerStatsReader() = default;

std::vector<std::shared_ptr<WorkerStatsReader::Stub>> WorkerStatsReader::clientsFor(
    const std::vector<WorkerEndpoint>& workers) {
  std::vector<std::shared_ptr<Stub>> out(workers.size());
  std::lock_guard lock(mu_);
  std::unordered_map<int32_t, std::shared_ptr<Stub>> kept;
  for (size_t i = 0; i < workers.size(); ++i) {
    const int32_t port = workers[i].port;
    // Entries outside the TCP port range get no client, so out[i] stays null and Read skips them.
    if (port <= 0 || port > 65535) continue;
    auto& slot = kept[port];
    // A repeated port with the same secret shares the slot; with another secret, the slot is
    // replaced for that entry onward.
    if (!slot || slot->Secret() != workers[i].secret) {
      auto it = clients_.find(port);
      slot = it != clients_.end() && it->second->Secret() == workers[i].secret
                 ? it->second
                 : std::make_shared<Stub>(workers[i]);
    }
    out[i] = slot;
  }
  // Swapping in only this reading's clients is what drops ports left out of it.
  clients_.swap(kept);
  return out;
}

std::vector<std::optional<SentCounts>> WorkerStatsReader::Read(
    const std::vector<WorkerEndpoint>& workers) {
  std::vector<std::optional<SentCounts>> out(workers.size());
  const auto clients = clientsFor(workers);

  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<StatsCall>> calls(workers.size());
  // gRPC deadlines take system_clock time points; every call shares this one.
  const auto deadline = std::chrono::system_clock::now() + deadline_;
  const gstreamer::StatsRequest request;
  size_t pending = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!clients[i]) continue;
    auto& call = calls[i] = std::make_unique<StatsCall>();
    call->ctx.set_deadline(deadline);
    call->rpc = clients[i]->Get().AsyncStats(&call->ctx, request, &cq);
    // Tags are index + 1.
    call->rpc->Finish(&call->response, &call->status, reinterpret_cast<void*>(i + 1));
    ++pending;
  }

  auto giveUp = deadline + kGrace;
  bool cancelled = false;
  while (pending > 0) {
    void* tag = nullptr;
    bool ok = false;
    auto next = cq.AsyncNext(&tag, &ok, giveUp);
    if (next == grpc::CompletionQueue::SHUTDOWN) break;
    // The first timeout cancels what is still open and waits kGrace more; a second timeout ends
    // the loop.
    if (next == grpc::CompletionQueue::TIMEOUT) {
      // gRPC ends every call at its deadline; should one still linger,
      // cancel it: a cancelled call completes at once.
      if (cancelled) break;  // cannot happen; never wait unbounded
      for (auto& call : calls)
        if (call && !call->finished) call->ctx.TryCancel();
      cancelled = true;
      giveUp = std::chrono::system_clock::now() + kGrace;
      continue;
    }
    const size_t i = reinterpret_cast<size_t>(tag) - 1;
    auto& call = *calls[i];
    call.finished = true;
    --pending;
    // A cancelled, expired or refused call leaves out[i] empty.
    if (ok && call.status.ok()) {
      out[i] = SentCounts{call.response.framessent(), call.response.packetssent(),
                          call.response.bytessent(), call.response.oversizedpicturesdropped(),
                          call.response.picturesdecoded()};
    }
  }
  // A completion queue must be shut down and drained until Next returns false before it is
  // destroyed.
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
  return out;
}

}  // namespace vf::metrics
