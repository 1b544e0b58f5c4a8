/*
 * Validates AddVideoOutputRequest messages and the values derived from them before an output is
 * built. Each check returns an absl::Status and stops at the first failure. Refusals for breaking
 * a limit are InvalidArgument statuses tagged with a payload so that IsLimitError can tell them
 * apart from plain bad input. A busy target is a ResourceExhausted status with its own payload.
 * CheckAddRequest covers structure: IDs, required fields, the host and port, the callback and the
 * codecs. CheckOutputParams, CheckBitrate and CheckDestination compare values against a Policy.
 */
#include "vidforge/requestcheck/request_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "configs/gstconfig.h"
#include "vidforge/grpcClients/mk_target.h"

namespace vf::requestcheck {

namespace {

// Marks a status as a limit refusal; the text of the status stays the
// caller's.
constexpr char kLimitPayload[] = "type.vidforge/request-limit";
// Tags the status made by TargetBusyError. Only the presence of the payload matters, not its
// content.
constexpr char kTargetBusyPayload[] = "type.vidforge/target-busy";

// Port 0 is refused along with anything outside the 16-bit range.
bool isValidPort(int32_t port) { return port >= 1 && port <= 65535; }

}  // namespace

// The message is kept as given. Only the payload marks the status, so IsLimitError also needs the
// InvalidArgument code.
absl::Status LimitError(std::string message) {
  absl::Status st = absl::InvalidArgumentError(message);
  st.SetPayload(kLimitPayload, absl::Cord("1"));
  return st;
}

bool IsLimitError(const absl::Status& st) {
  return st.code() == absl::StatusCode::kInvalidArgument &&
         st.GetPayload(kLimitPayload).has_value();
}

// Counts bytes, not characters. A value of exactly kMaxIDBytes passes.
absl::Status CheckIDLength(std::string_view field, std::string_view value) {
  if (value.size() <= kMaxIDBytes) return absl::OkStatus();
  return LimitError(
      fmt::format("{} is {} bytes long, the limit is {} bytes", field, value.size(), kMaxIDBytes));
}

// A count equal to kMaxNackEntries still passes.
absl::Status CheckNackCount(int entries) {
  if (entries <= kMaxNackEntries) return absl::OkStatus();
  return LimitError(
      fmt::format("Nacks has {} entries, the limit is {} entries", entries, kMaxNackEntries));
}

bool IsKnownCodec(int32_t codec) { return vidforge::Codecs_IsValid(codec); }

// Width and height must match a listed pair in that order, so 176x144 passes and 144x176 does not.
bool IsH263PictureFormat(int32_t width, int32_t height) {
  struct Size {
    int32_t w, h;
  };
  static constexpr Size kFormats[] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
  for (const auto& f : kFormats)
    if (f.w == width && f.h == height) return true;
  return false;
}

// Checks ID, then EventID, then OrganizationID, and returns the first limit error.
absl::Status CheckAddRequestLimits(const vidforge::AddVideoOutputRequest& r) {
  if (auto st = CheckIDLength("ID", r.id()); !st.ok()) return st;
  if (auto st = CheckIDLength("EventID", r.eventid()); !st.ok()) return st;
  return CheckIDLength("OrganizationID", r.organizationid());
}

// Limit checks run first, so an over-long ID is reported as a limit error even when other fields
// are also wrong.
absl::Status CheckAddRequest(const vidforge::AddVideoOutputRequest& r) {
  if (auto st = CheckAddRequestLimits(r); !st.ok()) return st;
  if (!r.has_quality()) return absl::InvalidArgumentError("request has no Quality");
  if (!r.has_targetaddress()) return absl::InvalidArgumentError("request has no TargetAddress");
  // Written into the pipeline text as it is: only a plain host address may
  // stand there (the text of a longer one is not repeated in the error).
  const auto& target = r.targetaddress();
  if (!configs::IsValidHostAddress(target.ip())) {
    // The address is not echoed when it is longer than kMaxIDBytes; only its size goes into the
    // error.
    if (target.ip().size() > kMaxIDBytes)
      return absl::InvalidArgumentError(
          fmt::format("TargetAddress.IP of {} bytes is not a host address", target.ip().size()));
    return absl::InvalidArgumentError(
        fmt::format("TargetAddress.IP \"{}\" is not a host address", target.ip()));
  }
  if (!isValidPort(target.port()))
    return absl::InvalidArgumentError(
        fmt::format("TargetAddress.Port {} is not a port from 1 to 65535", target.port()));
  // The callback is optional. When present, MakeCallbackTarget's error is returned unchanged.
  if (r.has_callbackaddress()) {
    auto cb = grpcClients::MakeCallbackTarget(r.callbackaddress().ip(), r.callbackaddress().port());
    if (!cb.ok()) return cb.status();
  }
  if (!IsKnownCodec(r.incodec()))
    return absl::InvalidArgumentError(fmt::format("unknown InCodec {}", r.incodec()));
  if (!IsKnownCodec(r.outcodec()))
    return absl::InvalidArgumentError(fmt::format("unknown OutCodec {}", r.outcodec()));
  // Only H263 is held to the fixed picture formats. H263P is checked through sizeRule in
  // CheckOutputParams.
  if (r.outcodec() == vidforge::H263 &&
      !IsH263PictureFormat(r.quality().width(), r.quality().height()))
    return absl::InvalidArgumentError(
        fmt::format("H263 output needs an H.263 picture format (128x96, 176x144, 352x288, 704x576, "
                    "1408x1152), not {}x{}",
                    r.quality().width(), r.quality().height()));
  return absl::OkStatus();
}

namespace {

// What an encoder takes as picture size, besides the policy's maximum:
// measured with each encoder of the pipeline texts on GStreamer 1.22
// (x264 and x265 refuse odd sizes at 4:2:0, x265 anything below 16x16,
// avenc_h263p sizes that are no multiple of 4 or beyond 2048x1152).
struct SizeRule {
  // The smallest size accepted for a dimension.
  int32_t least = 1;
  // Each dimension must be a multiple of this value.
  int32_t step = 1;
  int32_t maxWidth = 0;  // 0: the policy's
  int32_t maxHeight = 0;
};

// For example, H265 gives least 16 and step 2. Codecs not listed get {1, 1, 0, 0}, so only the
// policy bounds apply to them.
SizeRule sizeRule(int32_t outCodec) {
  switch (outCodec) {
    case vidforge::H264:
    case vidforge::H264HP:
      return {2, 2};
    case vidforge::H265:
      return {16, 2};
    case vidforge::H263P:
      return {4, 4, 2048, 1152};
    default:
      return {};
  }
}

absl::Status checkDimension(const char* field, int32_t value, int32_t policyMax,
                            const SizeRule& rule, int32_t ruleMax, int32_t outCodec) {
  // The rule's maximum applies only when it is set and tighter. For H263P with a policy maximum
  // width of 1920, the result is min(2048, 1920) = 1920.
  const int32_t most = ruleMax > 0 ? std::min(ruleMax, policyMax) : policyMax;
  const std::string codec = vidforge::Codecs_Name(static_cast<vidforge::Codecs>(outCodec));
  if (value < rule.least || value > most)
    return LimitError(fmt::format("Quality.{} {} is out of the range {}..{} for {} outputs", field,
                                  value, rule.least, most, codec));
  // The step is checked after the range, so an H264 width of 641 passes the range but fails
  // because 641 % 2 = 1.
  if (value % rule.step != 0)
    return LimitError(fmt::format("Quality.{} {} is not a multiple of {}, as {} outputs need",
                                  field, value, rule.step, codec));
  return absl::OkStatus();
}

// These codecs take their bitrate in bit/s. All others take kbit/s.
bool isBitsPerSecond(int32_t outCodec) {
  return outCodec == vidforge::H263 || outCodec == vidforge::H263P || outCodec == vidforge::VP8 ||
         outCodec == vidforge::VP9;
}

// Builds text for the refusal message only: the loopback ranges followed by the policy's own
// addresses.
std::string addressList(const Policy& policy) {
  std::string out = "127.0.0.0/8, ::1";
  for (const auto& a : policy.ownAddresses) out += ", " + a.Text();
  return out;
}

}  // namespace

// Checks width, height, frame rate, bitrate and RTP payload type in that order. The payload range
// 0..127 is the 7-bit RTP payload-type field.
absl::Status CheckOutputParams(const vidforge::AddVideoOutputRequest& r, const Policy& policy) {
  const auto& q = r.quality();
  const SizeRule rule = sizeRule(r.outcodec());
  if (auto st =
          checkDimension("Width", q.width(), policy.maxWidth, rule, rule.maxWidth, r.outcodec());
      !st.ok())
    return st;
  if (auto st = checkDimension("Height", q.height(), policy.maxHeight, rule, rule.maxHeight,
                               r.outcodec());
      !st.ok())
    return st;
  if (q.framerate() < 1 || q.framerate() > policy.maxFrameRate)
    return LimitError(fmt::format("Quality.FrameRate {} is out of the range 1..{}", q.framerate(),
                                  policy.maxFrameRate));
  if (q.bitratekbitsec() < 1 || q.bitratekbitsec() > policy.maxBitrateKbit)
    return LimitError(fmt::format("Quality.BitrateKBitSec {} is out of the range 1..{} kbit/s",
                                  q.bitratekbitsec(), policy.maxBitrateKbit));
  if (r.outpayload() < 0 || r.outpayload() > 127)
    return LimitError(fmt::format("OutPayload {} is out of the range 0..127", r.outpayload()));
  return absl::OkStatus();
}

std::string_view BitrateUnit(int32_t outCodec) {
  return isBitsPerSecond(outCodec) ? "bit/s" : "kbit/s";
}

absl::Status CheckBitrate(int32_t outCodec, int64_t bitrate, const Policy& policy) {
  // With a maxBitrateKbit of 5000, VP8 allows up to 5000000 bit/s and H264 up to 5000 kbit/s. The
  // multiplication is done in int64, so it cannot overflow int32.
  const int64_t most = int64_t{policy.maxBitrateKbit} * (isBitsPerSecond(outCodec) ? 1000 : 1);
  if (bitrate >= 1 && bitrate <= most) return absl::OkStatus();
  return LimitError(fmt::format("Bitrate {} is out of the range 1..{} {} for {} outputs", bitrate,
                                most, BitrateUnit(outCodec),
                                vidforge::Codecs_Name(static_cast<vidforge::Codecs>(outCodec))));
}

absl::Status CheckDestination(std::string_view field, const net::IpAddress& address, int32_t port,
                              const std::vector<net::IpNetwork>& allowed, const Policy& policy) {
  const std::string ip = address.Text();
  const auto refuse = [&](std::string_view what) {
    return LimitError(
        fmt::format("{}.IP {} is {}: only unicast host addresses are allowed", field, ip, what));
  };
  // Unspecified, broadcast and multicast addresses are refused before the policy is consulted.
  if (address.IsUnspecified()) return refuse("an unspecified address");
  if (address.IsBroadcast()) return refuse("the broadcast address");
  if (address.IsMulticast()) return refuse("a multicast address");
  // The service's own hosts are the loopback addresses plus any address listed in
  // policy.ownAddresses.
  const bool own = address.IsLoopback() ||
                   std::find(policy.ownAddresses.begin(), policy.ownAddresses.end(), address) !=
                       policy.ownAddresses.end();
  if (own) {
    // The first span that holds the port causes the refusal. The message lists every span and
    // prints a one-port span as a single number, for example "5000, 6000..6010".
    for (const auto& span : policy.ownPorts) {
      if (port < span.first || port > span.last) continue;
      std::string ports;
      for (const auto& s : policy.ownPorts) {
        if (!ports.empty()) ports += ", ";
        ports +=
            s.first == s.last ? fmt::format("{}", s.first) : fmt::format("{}..{}", s.first, s.last);
      }
      return LimitError(
          fmt::format("{} {}:{} is the service's own {} port: ports {} are refused on {}", field,
                      ip, port, span.what, ports, addressList(policy)));
    }
  }
  // An empty allowed list places no limit on the network.
  if (allowed.empty()) return absl::OkStatus();
  for (const auto& n : allowed)
    if (n.Contains(address)) return absl::OkStatus();
  std::string nets;
  for (const auto& n : allowed) nets += (nets.empty() ? "" : ", ") + n.Text();
  return LimitError(fmt::format("{}.IP {} is outside the allowed networks {}", field, ip, nets));
}

// Returns ResourceExhausted tagged with its own payload. The running and bound values only fill in
// the message and are not compared here.
absl::Status TargetBusyError(const net::IpAddress& target, int running, int bound) {
  absl::Status st = absl::ResourceExhaustedError(
      fmt::format("TargetAddress.IP {} already receives {} outputs, the limit is {} per address",
                  target.Text(), running, bound));
  st.SetPayload(kTargetBusyPayload, absl::Cord("1"));
  return st;
}

// A ResourceExhausted status without the payload does not count as target busy.
bool IsTargetBusyError(const absl::Status& st) {
  return st.code() == absl::StatusCode::kResourceExhausted &&
         st.GetPayload(kTargetBusyPayload).has_value();
}

}  // namespace vf::requestcheck
