#pragma once

// fmt support for absl::Status: "{}" writes the status message, nothing else
// (no code), exactly as std::string(st.message()) would. Include it where a
// status is passed to fmt or to the logger.

#include <fmt/format.h>

#include "absl/status/status.h"

template <>
struct fmt::formatter<absl::Status> : fmt::formatter<fmt::string_view> {
  // Debian's abseil has its own string_view, which fmt does not know.
  template <typename FormatContext>
  auto format(const absl::Status& st, FormatContext& ctx) const {
    return fmt::formatter<fmt::string_view>::format(
        fmt::string_view(st.message().data(), st.message().size()), ctx);
  }
};
