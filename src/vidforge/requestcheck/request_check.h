#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "vidforge/vidforge.pb.h"

namespace vf::requestcheck {

// The checks a control request passes before the service creates, allocates
// or writes anything for it. Pure functions of the request, callable from
// any thread.

// The longest output id, event id or organisation id a request may carry,
// in bytes. An id is a table key, a log field and a metric label: it must
// not be able to grow the service's memory or log without bound.
inline constexpr std::size_t kMaxIDBytes = 256;
// The most entries one NACK request may carry: a 30 s buffer's worth of
// generic NACK entries, each of which names up to 17 packets.
inline constexpr int kMaxNackEntries = 4096;

// A refusal for a request beyond one of the bounds above. The control API
// answers it with INVALID_ARGUMENT; its text names the bound.
absl::Status LimitError(std::string message);
bool IsLimitError(const absl::Status& st);

// A limit error when `value` (the request field `field`) is longer than
// kMaxIDBytes.
absl::Status CheckIDLength(std::string_view field, std::string_view value);
// A limit error when a NACK request carries more than kMaxNackEntries.
absl::Status CheckNackCount(int entries);

// The codecs an output accepts, and the H.263 picture formats.
bool IsKnownCodec(int32_t codec);
bool IsH263PictureFormat(int32_t width, int32_t height);

// The bounds of an add request alone: the lengths of ID, EventID and
// OrganizationID. Cheap enough to run before the output table is touched.
absl::Status CheckAddRequestLimits(const vidforge::AddVideoOutputRequest& r);

// Why an add request cannot become a running output, or OK. In order:
// CheckAddRequestLimits (limit errors); Quality and
// TargetAddress present; TargetAddress a host address (an IP literal or a
// plain host name) with a port from 1 to 65535; a CallbackAddress, when
// present, the same; both codecs known; an H.263 output at an H.263 picture
// format.
absl::Status CheckAddRequest(const vidforge::AddVideoOutputRequest& r);

}  // namespace vf::requestcheck
