#include "tools/errors/errors.h"

#include <string>

namespace vf::errors {

absl::Status AlreadyExist() { return absl::AlreadyExistsError("already exist"); }
absl::Status NotExist() { return absl::NotFoundError("not exist"); }
absl::Status VeryOftenRtpRequests() {
  return absl::ResourceExhaustedError("very often rtp requests");
}

grpc::Status ToGrpcStatus(const absl::Status& st) {
  if (st.ok()) return grpc::Status::OK;
  std::string msg(st.message());
  if (st == AlreadyExist()) return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, msg);
  if (st == NotExist()) return grpc::Status(grpc::StatusCode::NOT_FOUND, msg);
  return grpc::Status(grpc::StatusCode::INTERNAL, msg);
}

const char* GrpcCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

std::string GrpcErrorText(const grpc::Status& st) {
  return std::string("rpc error: code = ") + GrpcCodeName(st.error_code()) +
         " desc = " + st.error_message();
}

}  // namespace vf::errors
