#pragma once

#include <grpcpp/grpcpp.h>
#include <gst/gst.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gstproto/gstreamer.grpc.pb.h"
#include "process.h"
#include "tools/sys/unique_fd.h"

namespace vf::workertest {

// The worker binary built next to the tests, or the one named by the
// VF_TEST_PIPEWORKER environment variable (to run the tests against another
// build of the worker).
std::string WorkerPath();

// The output secret of every worker these tests start (in its environment),
// which their clients carry.
inline constexpr char kTestWorkerSecret[] = "0123456789abcdef0123456789abcdef-test";

// How to start the worker with `args`: our environment and the test secret.
Spawn WorkerSpawn(const std::vector<std::string>& args);

// Starts the worker with the four flags; an empty callback leaves it out.
std::unique_ptr<Process> StartWorker(int port, const std::string& pipeline, int64_t pingTimeoutMs,
                                     const std::string& callback = "");

// A port on 127.0.0.1 that was free a moment ago (SOCK_STREAM or SOCK_DGRAM),
// below the kernel's ephemeral range where it can.
int FreePort(int type);

// A UDP socket bound to 127.0.0.1 on an ephemeral port.
class UdpReceiver {
 public:
  UdpReceiver();
  int Port() const { return port_; }
  // The next datagram, or nothing after `timeout`.
  std::optional<std::vector<uint8_t>> Recv(Ms timeout);

 private:
  sys::UniqueFd fd_;
  int port_ = 0;
};

// An in-process GStreamer pipeline, playing from construction to destruction.
class GstPipeline {
 public:
  explicit GstPipeline(const std::string& text);
  ~GstPipeline();
  bool Ok() const { return pipeline_ != nullptr; }

 private:
  GstElement* pipeline_ = nullptr;
};

// A stand-in for the service's callback server: counts RequestKeyFrame calls
// that carry the test secret and refuses the others.
class FakeCallback final : public ::gstreamer::PipeworkerCallback::Service {
 public:
  FakeCallback();
  ~FakeCallback() override;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Times of the calls received so far.
  std::vector<std::chrono::steady_clock::time_point> Calls();
  bool WaitCalls(size_t n, Ms timeout);
  // Runs `answer` on every later call, as the media controller asks its
  // sender for a key frame; set it before the worker starts calling.
  void OnCall(std::function<void()> answer);

  grpc::Status RequestKeyFrame(grpc::ServerContext*, const ::gstreamer::RequestKeyFrameRequest*,
                               ::gstreamer::RequestKeyFrameResponse*) override;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::steady_clock::time_point> calls_;  // guarded by mu_
  std::function<void()> answer_;                              // guarded by mu_
};

// A client of the worker's control service, connected (or failed) within 5 s;
// its calls carry the test secret.
std::unique_ptr<::gstreamer::Pipeworker::Stub> WorkerClient(int port, bool* connected);

}  // namespace vf::workertest
