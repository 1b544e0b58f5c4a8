#pragma once

#include <grpcpp/support/status.h>

#include "absl/status/status.h"

namespace vf::grpcServer {

// Maps an operation's error to the control API status: "already exist" to
// ALREADY_EXISTS, "not exist" to NOT_FOUND, a request beyond one of the
// bounds of requestcheck to INVALID_ARGUMENT, the capacity's refusal and a
// target that receives its most outputs to RESOURCE_EXHAUSTED, a drain to
// UNAVAILABLE, everything else to INTERNAL, with the error's text as the
// message.
grpc::Status ToGrpcStatus(const absl::Status& st);

}  // namespace vf::grpcServer
