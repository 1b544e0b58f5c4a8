/*
 * Runs an in-process gRPC server with the object itself registered as the callback service. Each
 * RequestKeyFrame appends "eventid/id" to calls_ under mu_ and wakes cv_. Calls returns a copy of
 * that record, and WaitCalls blocks on cv_ until enough entries exist.
 */
#include "fakes/callbacks/fake_callbacks.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <stdexcept>

namespace vf::fakes {

FakeCallbacks::FakeCallbacks() {
  grpc::ServerBuilder b;
  // With port reuse off, the port the system picks for ":0" can't also be bound by another
  // listener in the same test run.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  b.RegisterService(this);
  server_ = b.BuildAndStart();
  // port_ stays 0 when binding failed even if a server object was built, so both checks are
  // needed.
  if (!server_ || port_ == 0) throw std::runtime_error("fake callback service did not start");
}

// A deadline of "now" cancels in-flight calls instead of waiting for them to finish.
FakeCallbacks::~FakeCallbacks() { server_->Shutdown(std::chrono::system_clock::now()); }

grpc::Status FakeCallbacks::RequestKeyFrame(
    grpc::ServerContext*, const vidforge_callbacks::RequestKeyFrameRequest* request,
    vidforge_callbacks::RequestKeyFrameResponse*) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(request->eventid() + "/" + request->id());
  }
  // Waiters are woken only after the lock is released, so they can take mu_ straight away.
  cv_.notify_all();
  return grpc::Status::OK;
}

std::vector<std::string> FakeCallbacks::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeCallbacks::WaitCalls(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

}  // namespace vf::fakes
