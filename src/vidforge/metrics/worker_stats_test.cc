#include "vidforge/metrics/worker_stats.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "gstproto/gstreamer.grpc.pb.h"
#include "tools/workerproto/worker_secret.h"

namespace vf::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kSecret[] = "worker-stats-test-secret-0123456789";

// A worker's control service on 127.0.0.1 that answers Stats with fixed
// counters, after `delay` (to play a worker that does not answer in time), to
// calls that carry kSecret; it refuses the others, as the worker does.
class FakeWorker final : public gstreamer::Pipeworker::Service {
 public:
  FakeWorker(SentCounts counts, std::chrono::milliseconds delay) : counts_(counts), delay_(delay) {
    grpc::ServerBuilder b;
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~FakeWorker() override {
    release_ = true;
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }
  int Port() const { return port_; }
  int Calls() const { return calls_; }
  int Refused() const { return refused_; }

  grpc::Status Stats(grpc::ServerContext* ctx, const gstreamer::StatsRequest*,
                     gstreamer::StatsResponse* resp) override {
    if (auto st = workerproto::CheckWorkerSecret(*ctx, kSecret); !st.ok()) {
      ++refused_;
      return st;
    }
    ++calls_;
    for (auto until = Clock::now() + delay_; Clock::now() < until && !release_;)
      std::this_thread::sleep_for(5ms);
    resp->set_framessent(counts_.frames);
    resp->set_packetssent(counts_.packets);
    resp->set_bytessent(counts_.bytes);
    resp->set_oversizedpicturesdropped(counts_.oversizedDropped);
    resp->set_picturesdecoded(counts_.picturesDecoded);
    return grpc::Status::OK;
  }

 private:
  const SentCounts counts_;
  const std::chrono::milliseconds delay_;
  std::atomic<bool> release_{false};
  std::atomic<int> calls_{0};
  std::atomic<int> refused_{0};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A port on 127.0.0.1 on which nothing listens.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One reading asks every port at once: answers come back in order, a port of
// 0 is not asked, and neither a closed port nor a worker that answers late
// holds the reading much beyond the deadline; both only lose their entry.
TEST(WorkerStatsReader, ReadsAllWorkersAtOnceWithinTheDeadline) {
  constexpr auto kDeadline = 300ms;
  FakeWorker fast1({10, 20, 30, 40, 50}, 0ms), fast2({1, 2, 3}, 0ms);
  FakeWorker late1({7, 7, 7}, 3s), late2({8, 8, 8}, 3s);
  const int closed = closedPort();
  WorkerStatsReader reader(kDeadline);

  std::vector<WorkerEndpoint> ports;
  for (int32_t port : {fast1.Port(), late1.Port(), 0, closed, fast2.Port(), late2.Port(), 70000})
    ports.push_back({port, kSecret});
  for (int round = 0; round < 2; ++round) {  // the second one reuses the clients
    SCOPED_TRACE(round);
    const auto t0 = Clock::now();
    const auto got = reader.Read(ports);
    const auto took = Clock::now() - t0;
    ASSERT_EQ(got.size(), ports.size());
    ASSERT_TRUE(got[0].has_value());
    EXPECT_EQ(got[0]->frames, 10u);
    EXPECT_EQ(got[0]->packets, 20u);
    EXPECT_EQ(got[0]->bytes, 30u);
    EXPECT_EQ(got[0]->oversizedDropped, 40u);
    EXPECT_EQ(got[0]->picturesDecoded, 50u);
    ASSERT_TRUE(got[4].has_value());
    EXPECT_EQ(got[4]->frames, 1u);
    EXPECT_EQ(got[4]->bytes, 3u);
    for (size_t i : {1u, 2u, 3u, 5u, 6u}) EXPECT_FALSE(got[i].has_value()) << i;
    // Both late workers together cost one deadline, not two (generous margin
    // for a loaded machine; the late handlers take 3 s).
    EXPECT_LT(took, kDeadline + 1500ms);
    EXPECT_GE(took, kDeadline - 50ms) << "the late workers were waited for";
  }
  EXPECT_EQ(fast1.Calls(), 2);
  EXPECT_EQ(late2.Calls(), 2);

  // Only running workers asked: no call at all.
  EXPECT_EQ(reader.Read({{0, kSecret}, {}}), (std::vector<std::optional<SentCounts>>(2)));
  EXPECT_TRUE(reader.Read({}).empty());
}

// Every call carries the worker's secret: a port read with another secret
// (its output ended and another one took the port) gets a new client and is
// refused by a worker that has a different one.
TEST(WorkerStatsReader, CallsCarryTheWorkersSecret) {
  FakeWorker worker({5, 6, 7}, 0ms);
  WorkerStatsReader reader(2s);
  const std::string other = std::string(kSecret) + "-other";
  for (const std::string& secret : {std::string(kSecret), other, std::string(kSecret)}) {
    SCOPED_TRACE(secret);
    const auto got = reader.Read({{worker.Port(), secret}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].has_value(), secret == kSecret);
  }
  EXPECT_EQ(worker.Calls(), 2);
  EXPECT_EQ(worker.Refused(), 1);
}

}  // namespace
}  // namespace vf::metrics
