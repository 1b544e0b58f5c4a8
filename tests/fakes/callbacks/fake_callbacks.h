#pragma once

#include <grpcpp/server.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vidforge_callbacks/vidforge_callbacks.grpc.pb.h"

namespace vf::fakes {

// The caller's key-frame callback service on 127.0.0.1 (any free port),
// recording every RequestKeyFrame as "EventID/ID" and answering OK. Calls
// are served on gRPC's threads; the record is safe to read from any thread.
// The destructor shuts the server down.
class FakeCallbacks final : public vidforge_callbacks::VidforgeCallbacks::Service {
 public:
  FakeCallbacks();
  ~FakeCallbacks() override;
  FakeCallbacks(const FakeCallbacks&) = delete;
  FakeCallbacks& operator=(const FakeCallbacks&) = delete;

  int Port() const { return port_; }

  // The requests so far, oldest first.
  std::vector<std::string> Calls();
  // Waits until at least `n` requests came; false when the wait ran out.
  bool WaitCalls(std::size_t n, std::chrono::milliseconds timeout);

  grpc::Status RequestKeyFrame(grpc::ServerContext*,
                               const vidforge_callbacks::RequestKeyFrameRequest* request,
                               vidforge_callbacks::RequestKeyFrameResponse*) override;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;  // guarded by mu_
};

}  // namespace vf::fakes
