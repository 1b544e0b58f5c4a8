/*
 * Translates an operation's absl::Status into the grpc::Status that a control call returns,
 * keeping the error's text as the message. Known errors are tested one at a time in a fixed order,
 * and anything not recognised becomes INTERNAL.
 */
#include "vidforge/grpcServer/status_mapping.h"

#include <string>

#include "tools/errors/errors.h"
#include "vidforge/capacity/ledger.h"
#include "vidforge/requestcheck/request_check.h"
#include "vidforge/transmanager/trans_manager.h"

namespace vf::grpcServer {

grpc::Status ToGrpcStatus(const absl::Status& st) {
  if (st.ok()) return grpc::Status::OK;
  std::string msg(st.message());
  // Equality of absl::Status compares code and message, so only these exact errors match; a
  // NOT_FOUND with other text falls through to INTERNAL.
  if (st == errors::AlreadyExist()) return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, msg);
  if (st == errors::NotExist()) return grpc::Status(grpc::StatusCode::NOT_FOUND, msg);
  if (st == transmanager::DrainingError()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, msg);
  // The capacity and target-busy checks come before the limit check, so a status that both kinds
  // of predicate accept is reported as RESOURCE_EXHAUSTED.
  if (capacity::IsCapacityError(st) || requestcheck::IsTargetBusyError(st))
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, msg);
  if (requestcheck::IsLimitError(st)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, msg);
  return grpc::Status(grpc::StatusCode::INTERNAL, msg);
}

}  // namespace vf::grpcServer
