#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "tools/net/ip_network.h"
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

// A refusal for a request beyond one of the bounds of this module (lengths,
// counts, output parameters, addresses). The control API answers it with
// INVALID_ARGUMENT; its text names the field, the value and the bound.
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

// What a deployment allows an output to ask for: the settings
// MAX_OUTPUT_WIDTH, _HEIGHT, _FRAME_RATE, _BITRATE_KBIT, the allow-lists
// TARGET_ALLOWED_NETWORKS and CALLBACK_ALLOWED_NETWORKS (empty: any), and
// the service's own addresses and listening ports, which no output may aim
// at. Built once from the configuration; read-only afterwards.
struct Policy {
  int32_t maxWidth = 0;
  int32_t maxHeight = 0;
  int32_t maxFrameRate = 0;
  int32_t maxBitrateKbit = 0;
  std::vector<net::IpNetwork> targetNetworks;
  std::vector<net::IpNetwork> callbackNetworks;
  // Besides every loopback address: the announced address.
  std::vector<net::IpAddress> ownAddresses;
  struct PortSpan {
    int32_t first = 0;
    int32_t last = 0;  // included
    std::string what;  // the setting, "GRPC_PORT"
  };
  std::vector<PortSpan> ownPorts;
};

// The output's size, frame rate, bitrate and payload type, for an add
// request that passed CheckAddRequest:
// - Width and Height from the codec's least size to the policy's maximum,
//   in the codec's steps: H264 and H264HP even, H265 even and at least 16,
//   H263P multiples of 4 up to 2048x1152 (its custom picture format), VP8,
//   VP9 and H263 any (H263 then needs a picture format, which
//   CheckAddRequest judges);
// - FrameRate 1 to maxFrameRate;
// - BitrateKBitSec 1 to maxBitrateKbit, in kbit/s for every codec (the
//   pipeline writes it x 1000 for the bit/s encoders);
// - OutPayload 0 to 127.
// OutSSRC carries any 32-bit value. A limit error names the first bad field.
absl::Status CheckOutputParams(const vidforge::AddVideoOutputRequest& r, const Policy& policy);

// A SetBitrate value for an output of `outCodec`, in that encoder's unit:
// 1 to maxBitrateKbit kbit/s for H264, H264HP and H265, 1 to
// maxBitrateKbit x 1000 bit/s for H263, H263P, VP8 and VP9.
absl::Status CheckBitrate(int32_t outCodec, int64_t bitrate, const Policy& policy);
// "kbit/s" or "bit/s": the unit of SetBitrate for an output of `outCodec`.
std::string_view BitrateUnit(int32_t outCodec);

// Where an output sends (`field` "TargetAddress") or calls back
// ("CallbackAddress"): `address` is the IP literal of the request or one
// that its host name resolved to. Refused: unspecified (0.0.0.0/8, ::),
// broadcast (255.255.255.255) and multicast addresses, a port the service
// listens on (policy.ownPorts) at one of its own addresses (loopback or
// policy.ownAddresses), and an address outside `allowed` when that is not
// empty. Limit errors naming the field, the address and what is allowed.
absl::Status CheckDestination(std::string_view field, const net::IpAddress& address, int32_t port,
                              const std::vector<net::IpNetwork>& allowed, const Policy& policy);

// The refusal of an output whose target address already receives `running`
// outputs, the bound MAX_OUTPUTS_PER_TARGET (RESOURCE_EXHAUSTED to the
// caller: the bound frees as those outputs end).
absl::Status TargetBusyError(const net::IpAddress& target, int running, int bound);
bool IsTargetBusyError(const absl::Status& st);

}  // namespace vf::requestcheck
