#include "vidforge/requestcheck/request_check.h"

#include <fmt/format.h>

#include "configs/gstconfig.h"
#include "vidforge/grpcClients/mk_target.h"

namespace vf::requestcheck {

namespace {

// Marks a status as a limit refusal; the text of the status stays the
// caller's.
constexpr char kLimitPayload[] = "type.vidforge/request-limit";

bool isValidPort(int32_t port) { return port >= 1 && port <= 65535; }

}  // namespace

absl::Status LimitError(std::string message) {
  absl::Status st = absl::InvalidArgumentError(message);
  st.SetPayload(kLimitPayload, absl::Cord("1"));
  return st;
}

bool IsLimitError(const absl::Status& st) {
  return st.code() == absl::StatusCode::kInvalidArgument &&
         st.GetPayload(kLimitPayload).has_value();
}

absl::Status CheckIDLength(std::string_view field, std::string_view value) {
  if (value.size() <= kMaxIDBytes) return absl::OkStatus();
  return LimitError(
      fmt::format("{} is {} bytes long, the limit is {} bytes", field, value.size(), kMaxIDBytes));
}

absl::Status CheckNackCount(int entries) {
  if (entries <= kMaxNackEntries) return absl::OkStatus();
  return LimitError(
      fmt::format("Nacks has {} entries, the limit is {} entries", entries, kMaxNackEntries));
}

bool IsKnownCodec(int32_t codec) { return vidforge::Codecs_IsValid(codec); }

bool IsH263PictureFormat(int32_t width, int32_t height) {
  struct Size {
    int32_t w, h;
  };
  static constexpr Size kFormats[] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
  for (const auto& f : kFormats)
    if (f.w == width && f.h == height) return true;
  return false;
}

absl::Status CheckAddRequestLimits(const vidforge::AddVideoOutputRequest& r) {
  if (auto st = CheckIDLength("ID", r.id()); !st.ok()) return st;
  if (auto st = CheckIDLength("EventID", r.eventid()); !st.ok()) return st;
  return CheckIDLength("OrganizationID", r.organizationid());
}

absl::Status CheckAddRequest(const vidforge::AddVideoOutputRequest& r) {
  if (auto st = CheckAddRequestLimits(r); !st.ok()) return st;
  if (!r.has_quality()) return absl::InvalidArgumentError("request has no Quality");
  if (!r.has_targetaddress()) return absl::InvalidArgumentError("request has no TargetAddress");
  // Written into the pipeline text as it is: only a plain host address may
  // stand there (the text of a longer one is not repeated in the error).
  const auto& target = r.targetaddress();
  if (!configs::IsValidHostAddress(target.ip())) {
    if (target.ip().size() > kMaxIDBytes)
      return absl::InvalidArgumentError(
          fmt::format("TargetAddress.IP of {} bytes is not a host address", target.ip().size()));
    return absl::InvalidArgumentError(
        fmt::format("TargetAddress.IP \"{}\" is not a host address", target.ip()));
  }
  if (!isValidPort(target.port()))
    return absl::InvalidArgumentError(
        fmt::format("TargetAddress.Port {} is not a port from 1 to 65535", target.port()));
  if (r.has_callbackaddress()) {
    auto cb = grpcClients::MakeCallbackTarget(r.callbackaddress().ip(), r.callbackaddress().port());
    if (!cb.ok()) return cb.status();
  }
  if (!IsKnownCodec(r.incodec()))
    return absl::InvalidArgumentError(fmt::format("unknown InCodec {}", r.incodec()));
  if (!IsKnownCodec(r.outcodec()))
    return absl::InvalidArgumentError(fmt::format("unknown OutCodec {}", r.outcodec()));
  if (r.outcodec() == vidforge::H263 &&
      !IsH263PictureFormat(r.quality().width(), r.quality().height()))
    return absl::InvalidArgumentError(
        fmt::format("H263 output needs an H.263 picture format (128x96, 176x144, 352x288, 704x576, "
                    "1408x1152), not {}x{}",
                    r.quality().width(), r.quality().height()));
  return absl::OkStatus();
}

}  // namespace vf::requestcheck
