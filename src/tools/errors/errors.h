#pragma once

#include <grpcpp/support/status.h>

#include "absl/status/status.h"

namespace vf::errors {

// Error values recognised by identity (compare with ==). Each has a fixed code
// and text, so a copy handed through any layer still matches.
absl::Status AlreadyExist();          // "already exist"
absl::Status NotExist();              // "not exist"
absl::Status VeryOftenRtpRequests();  // "very often rtp requests"

// Maps an operation's error to the control API status: "already exist" to
// ALREADY_EXISTS, "not exist" to NOT_FOUND, everything else to INTERNAL, with
// the error's text as the message.
grpc::Status ToGrpcStatus(const absl::Status& st);

// The status text the way the control API logs a failed call:
// "rpc error: code = NotFound desc = not exist".
std::string GrpcErrorText(const grpc::Status& st);

// CamelCase name of a gRPC status code ("NotFound").
const char* GrpcCodeName(grpc::StatusCode code);

}  // namespace vf::errors
