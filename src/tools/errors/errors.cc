/*
 * Builds the three shared error statuses, each with a fixed absl code and a fixed message.
 */
#include "tools/errors/errors.h"

namespace vf::errors {

absl::Status AlreadyExist() { return absl::AlreadyExistsError("already exist"); }
absl::Status NotExist() { return absl::NotFoundError("not exist"); }
absl::Status VeryOftenRtpRequests() {
  return absl::ResourceExhaustedError("very often rtp requests");
}

}  // namespace vf::errors
