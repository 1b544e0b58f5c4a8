#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "configs/config.h"
#include "mediacontroller/mediacontroller.grpc.pb.h"

namespace vf::grpcClients {

// Client of the media controller, through which the service reports outputs
// that ended without the controller asking for it. One MK is made at start-up
// and shared by every output for the life of the process; RemoveTransServer is
// safe to call from any number of threads at once. Not modified after
// construction.
class MK {
 public:
  MK(std::unique_ptr<mediacontroller::mediacontroller::StubInterface> client,
     int32_t grpcTimeoutSec);

  // Tells the controller that output `id` of event `eventID` is gone. Returns
  // the call's status (DEADLINE_EXCEEDED after grpcTimeout seconds without an
  // answer); nothing is retried or logged here.
  absl::Status RemoveTransServer(const std::string& id, const std::string& eventID) const;

 private:
  std::unique_ptr<mediacontroller::mediacontroller::StubInterface> client_;
  int32_t grpcTimeout_;  // seconds
};

// Builds the client from MKUseTLS, MKClientCert, MKClientKey, MKCACert,
// MKInsecureSkipVerify, MKAdresses and GRPCDefaultTimeoutSec. Does not wait
// for the controller: it fails for unusable TLS material, an empty address
// list, a malformed address, or (with several addresses) one that does not
// resolve.
absl::StatusOr<std::shared_ptr<MK>> NewMKClient(const configs::Config& config);

}  // namespace vf::grpcClients
