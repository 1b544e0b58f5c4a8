#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace vf::sys {

// An Unknown status "<what>: <strerror(err)>" for a failed system call.
inline absl::Status ErrnoStatus(std::string_view what, int err = errno) {
  return absl::UnknownError(std::string(what) + ": " + std::strerror(err));
}

}  // namespace vf::sys
