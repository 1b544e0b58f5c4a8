#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/server.h>

#include "absl/status/statusor.h"
#include "mediacontroller/mediacontroller.grpc.pb.h"

namespace vf::fakes {

// One RemoveOutputTransServer request as the fake media controller got it.
struct RemovalNotice {
  std::string ID;
  std::string EventID;
  bool hasProxyInfo = false;
  // Common name of the client certificate (TLS only; empty otherwise).
  std::string clientCommonName;
};

// PEM texts for a fake controller that speaks TLS. The client must present a
// certificate signed by clientCaPem.
struct FakeTls {
  std::string certChainPem;
  std::string privateKeyPem;
  std::string clientCaPem;
};

// How the fake answers. By default at once, with OK.
struct FakeBehaviour {
  std::chrono::milliseconds delay{0};  // answer after this long
  bool neverAnswer = false;            // hold every call until the caller gives up
  grpc::Status answer = grpc::Status::OK;
};

// An in-process media controller: the gRPC service
// mediacontroller.mediacontroller on 127.0.0.1, recording every
// RemoveOutputTransServer request. Calls are served on gRPC's threads; the
// recording and the behaviour are safe to use from any thread. Stop (or the
// destructor) releases held calls and shuts the server down; a stopped fake
// stays stopped (start a new one, on the same port if wanted).
class FakeMediaController {
 public:
  struct Options {
    int port = 0;  // 0: any free port
    std::optional<FakeTls> tls;
    FakeBehaviour behaviour;
  };

  static absl::StatusOr<std::unique_ptr<FakeMediaController>> Start(Options options);
  static absl::StatusOr<std::unique_ptr<FakeMediaController>> Start() { return Start(Options{}); }
  ~FakeMediaController();
  FakeMediaController(const FakeMediaController&) = delete;
  FakeMediaController& operator=(const FakeMediaController&) = delete;

  int Port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:<port>"

  void SetBehaviour(FakeBehaviour behaviour);
  void Stop();

  std::vector<RemovalNotice> Notices() const;
  size_t Count() const;
  // True once at least n requests have arrived; false after `timeout`.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout) const;

 private:
  class Service;
  FakeMediaController();

  grpc::Status handle(grpc::ServerContext* ctx, const vidforge::RemoveOutputRequest& request);

  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::once_flag stopOnce_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RemovalNotice> notices_;  // guarded by mu_
  FakeBehaviour behaviour_;             // guarded by mu_
  bool stopping_ = false;               // guarded by mu_
};

}  // namespace vf::fakes
