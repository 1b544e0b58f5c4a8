#pragma once

#include "absl/status/status.h"

namespace vf::errors {

// Error values recognised by identity (compare with ==). Each has a fixed code
// and text, so a copy handed through any layer still matches.
absl::Status AlreadyExist();          // "already exist"
absl::Status NotExist();              // "not exist"
absl::Status VeryOftenRtpRequests();  // "very often rtp requests"

}  // namespace vf::errors
