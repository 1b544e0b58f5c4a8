/*
 * Pins the mapping from operation errors to gRPC codes with a table of statuses, each passed
 * through ToGrpcStatus once. Besides each recognised error, the table covers statuses whose code
 * or text resembles a recognised one but that must still map to INTERNAL.
 */
#include "vidforge/grpcServer/status_mapping.h"

#include <gtest/gtest.h>

#include "tools/errors/errors.h"
#include "vidforge/capacity/ledger.h"
#include "vidforge/requestcheck/request_check.h"

namespace vf::grpcServer {
namespace {

TEST(StatusMapping, EachErrorGetsItsCodeAndKeepsItsText) {
  // One row per status: the input and the code it must come out with. The expected message is
  // always the input's own text, checked for every row.
  struct Case {
    absl::Status in;
    grpc::StatusCode code;
  } cases[] = {
      {absl::OkStatus(), grpc::StatusCode::OK},
      {errors::AlreadyExist(), grpc::StatusCode::ALREADY_EXISTS},
      {errors::NotExist(), grpc::StatusCode::NOT_FOUND},
      {errors::VeryOftenRtpRequests(), grpc::StatusCode::INTERNAL},
      {requestcheck::CheckIDLength("ID", std::string(300, 'x')),
       grpc::StatusCode::INVALID_ARGUMENT},
      {requestcheck::CheckNackCount(5000), grpc::StatusCode::INVALID_ARGUMENT},
      {capacity::CapacityError(0.42, 7.3, 7.5), grpc::StatusCode::RESOURCE_EXHAUSTED},
      {requestcheck::TargetBusyError(*net::IpAddress::Parse("192.0.2.7"), 64, 64),
       grpc::StatusCode::RESOURCE_EXHAUSTED},
      {requestcheck::CheckBitrate(vidforge::VP8, 0, requestcheck::Policy{}),
       grpc::StatusCode::INVALID_ARGUMENT},
      // Only the ledger's refusal is RESOURCE_EXHAUSTED on the wire.
      {absl::ResourceExhaustedError("capacity exceeded: look-alike"), grpc::StatusCode::INTERNAL},
      // Other refusals of a request keep the code they always had.
      {absl::InvalidArgumentError("request has no Quality"), grpc::StatusCode::INTERNAL},
      {absl::NotFoundError("other text"), grpc::StatusCode::INTERNAL},
  };
  for (const auto& c : cases) {
    grpc::Status out = ToGrpcStatus(c.in);
    // Streaming the input status into the failure output shows which row failed.
    EXPECT_EQ(out.error_code(), c.code) << c.in;
    EXPECT_EQ(out.error_message(), std::string(c.in.message()));
  }
}

}  // namespace
}  // namespace vf::grpcServer
