/*
 * Turns the service's environment variables into a Config. Strict text parsers for integers,
 * booleans, decimals, durations, lists, ports and addresses feed small assign closures that write
 * straight into Config fields. One table, settingFields, pairs each variable with a required flag,
 * a default text, its closure and a help line. BindFields walks that table against a lookup
 * function and gathers every failure into one error rather than stopping at the first. BindEnvFrom
 * adds a cross-field port range check, BindEnv plugs in the process environment, and Settings
 * reuses the same table without binding so the help output comes from the same rows that bind.
 */
#include "configs/config.h"

#include <arpa/inet.h>
#include <uuid/uuid.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "configs/env_binding.h"
#include "fmt/core.h"
#include "tools/errors/status_format.h"
#include "tools/text/escape.h"

namespace vf::configs {
namespace {

// `text` in double quotes, with quotes, backslashes and control bytes escaped
// so that a bad value shows exactly in an error message.
std::string quote(std::string_view text) {
  std::string out = "\"";
  text::AppendEscaped<text::Escaping::Message>(out, text);
  out += '"';
  return out;
}

// Accepts only an optional leading sign followed by decimal digits, so spaces, "0x", "1e3" and a
// lone sign fail as invalid before any conversion. The magnitude is read as uint64 and bounded by
// T's max, or max + 1 when negative, so for int32 "-2147483648" passes while "2147483648" is out
// of range. A negative result is formed by unsigned wrap-around and narrowing: 0 - 2147483648 as
// uint64, cast through int64, ends at int32 -2147483648.
template <typename T>
absl::StatusOr<T> parseSigned(std::string_view text, const char* width) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Checked here rather than left to from_chars, so a syntax error and a range error get distinct
  // status codes (InvalidArgument versus OutOfRange).
  bool syntax = !digits.empty();
  for (char c : digits) syntax = syntax && c >= '0' && c <= '9';
  if (!syntax) return absl::InvalidArgumentError("invalid integer " + quote(text));

  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      magnitude > (negative ? kMax + 1 : kMax)) {
    return absl::OutOfRangeError(fmt::format("integer {} out of the {} range", quote(text), width));
  }
  return negative ? static_cast<T>(static_cast<std::make_signed_t<uint64_t>>(0 - magnitude))
                  : static_cast<T>(magnitude);
}

// Nanoseconds per unit; 0 for an unknown unit.
uint64_t unitNanos(std::string_view unit) {
  // Units are matched exactly and case-sensitively, so "S" or "sec" give 0 and the caller reports
  // an unknown unit; "m" means minutes here, not milli.
  if (unit == "ns") return 1;
  // "µs" is spelled with the micro sign; the look-alike Greek mu is taken too.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// Plain ASCII test that does not depend on the locale; shared by the duration and decimal parsers.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

absl::StatusOr<int32_t> ParseInt32(std::string_view text) {
  return parseSigned<int32_t>(text, "32-bit");
}

absl::StatusOr<int64_t> ParseInt64(std::string_view text) {
  return parseSigned<int64_t>(text, "64-bit");
}

// Only these twelve exact spellings count, so "yes", "on" or surrounding spaces are invalid. An
// empty text never arrives here from BindFields, because empty values are skipped there.
absl::StatusOr<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return absl::InvalidArgumentError("invalid boolean " + quote(text));
}

// Reads an optional sign and then one or more number-and-unit segments, such as "1h30m" or "1.5s",
// summing their nanoseconds in a uint64 bounded by 2^63 so that both ends of int64 can be
// produced. A bare "0", "+0" or "-0" needs no unit; any other number without a unit fails. A sign
// is taken only at the very start, so "1s-2s" fails on the unknown unit "s-".
absl::StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] {
    return absl::InvalidArgumentError("invalid duration " + quote(text));
  };
  const auto outOfRange = [&] {
    return absl::OutOfRangeError("duration " + quote(text) + " out of range");
  };
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    // After a unit, the next character is always a digit or a dot, so this test only rejects input
    // at the first segment, as in "+-1s" or "s".
    if (!isDigit(s.front()) && s.front() != '.') return invalid();
    // Whole part, exact.
    uint64_t whole = 0;
    size_t wholeDigits = 0;
    for (; !s.empty() && isDigit(s.front()); s.remove_prefix(1), ++wholeDigits) {
      // Checked before multiplying so whole * 10 cannot wrap; the check after the add catches the
      // last digit pushing past 2^63.
      if (whole > kLimit / 10) return outOfRange();
      whole = whole * 10 + static_cast<uint64_t>(s.front() - '0');
      if (whole > kLimit) return outOfRange();
    }
    // Fraction: digits beyond 64-bit precision are dropped.
    uint64_t fraction = 0;
    double scale = 1;
    size_t fractionDigits = 0;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      // Once saturated, later digits are still consumed and counted, but neither fraction nor
      // scale grows, so fraction / scale still equals the value of the digits that were kept.
      bool saturated = false;
      for (; !s.empty() && isDigit(s.front()); s.remove_prefix(1), ++fractionDigits) {
        if (saturated || fraction > (kLimit - 9) / 10) {
          saturated = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<uint64_t>(s.front() - '0');
        scale *= 10;
      }
    }
    // Either part alone is enough, so ".5s" and "3.s" are both accepted.
    if (wholeDigits == 0 && fractionDigits == 0) return invalid();  // "." alone

    // The unit is the run of characters up to the next digit or dot, so "1h30m" splits into "h"
    // and then "30m", and any stray character, a space included, becomes part of an unknown unit.
    size_t unitLen = 0;
    while (unitLen < s.size() && !isDigit(s[unitLen]) && s[unitLen] != '.') ++unitLen;
    if (unitLen == 0) {
      return absl::InvalidArgumentError("missing unit in duration " + quote(text));
    }
    const std::string_view unit = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    const uint64_t nanos = unitNanos(unit);
    if (nanos == 0) {
      return absl::InvalidArgumentError(
          fmt::format("unknown unit {} in duration {}", quote(unit), quote(text)));
    }

    if (whole > kLimit / nanos) return outOfRange();
    uint64_t value = whole * nanos;
    // The fraction is scaled through double and truncated toward zero; for example "1.5h" has
    // whole 1, fraction 5 and scale 10, giving 3.6e12 + 5 * (3.6e12 / 10) = 5.4e12 ns.
    if (fraction > 0) {
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(nanos) / scale));
      if (value > kLimit) return outOfRange();
    }
    total += value;
    // 2^63 is still allowed at this point because only a negative result can use it.
    if (total > kLimit) return outOfRange();
  }
  // Negating 2^63 in uint64 and casting gives INT64_MIN, as in "-9223372036854775808ns"; a
  // positive total must stay at 2^63 - 1 or below.
  if (negative) return std::chrono::nanoseconds{static_cast<int64_t>(0 - total)};
  if (total > kLimit - 1) return outOfRange();
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

// Accepts only unsigned fixed-point text: digits with at most one dot, and at most 32 characters.
// Signs, exponents ("1e3"), spaces and "inf" are therefore invalid. The character scan rejects
// those before from_chars, which then does the conversion and must consume every character.
absl::StatusOr<double> ParseDecimal(std::string_view text) {
  size_t digits = 0, dots = 0;
  for (char c : text) {
    if (isDigit(c)) {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      // Zeroing the digit count at the first other character makes the check below reject the
      // text.
      digits = 0;
      break;
    }
  }
  // Long enough for any sane figure, short enough to bound the parse.
  if (digits == 0 || dots > 1 || text.size() > 32) {
    return absl::InvalidArgumentError("invalid decimal " + quote(text));
  }
  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return absl::InvalidArgumentError("invalid decimal " + quote(text));
  }
  return value;
}

// Splits at every comma with no trimming. "a,,b" gives three items with an empty middle one, a
// trailing comma adds an empty last item, and empty text gives one empty item rather than none.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  for (;;) {
    const size_t comma = text.find(',');
    items.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

// Keeps unset (nullopt) apart from set-but-empty (""). BindFields uses the default only for unset;
// a set-but-empty value skips the field without applying its default.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Processes every field even after a failure, joining messages with ". " into one InvalidArgument
// error so all bad variables are reported together. A present value wins over the default, and a
// missing required variable is reported and skipped. An empty candidate, whether set empty or
// taken from an empty default, leaves the field untouched, so a required variable set to "" passes
// without error and without assignment.
absl::Status BindFields(const std::vector<EnvField>& fields, const EnvLookup& lookup) {
  std::string problems;
  const auto record = [&problems](std::string_view message) {
    if (!problems.empty()) problems += ". ";
    problems += message;
  };
  for (const EnvField& field : fields) {
    const std::optional<std::string> present = lookup(field.variable);
    if (field.required && !present) {
      record(fmt::format("required key {} missing value", field.variable));
      continue;
    }
    const std::string& candidate = present ? *present : field.defaultValue;
    if (candidate.empty()) continue;
    // Assign closures write only on success, so a rejected value leaves the field's previous
    // value. The message is prefixed with the variable name, as in "GRPC_PORT: ...".
    if (absl::Status status = field.assign(candidate); !status.ok()) {
      record(fmt::format("{}: {}", field.variable, status));
    }
  }
  if (problems.empty()) return absl::OkStatus();
  return absl::InvalidArgumentError(problems);
}

namespace {

// These factories capture the Config field by reference, so the returned closure is valid only
// while that Config lives; settingFields therefore builds the table for the Config it is given.
std::function<absl::Status(std::string_view)> text(std::string& field) {
  return [&field](std::string_view value) {
    field = std::string(value);
    return absl::OkStatus();
  };
}

// Adapts any StatusOr-returning parser into an assign closure. On error, the parser's status and
// its code are passed up and the field is not written.
template <typename T, typename Parse>
std::function<absl::Status(std::string_view)> converted(T& field, Parse parse) {
  return [&field, parse](std::string_view value) -> absl::Status {
    auto parsed = parse(value);
    if (!parsed.ok()) return parsed.status();
    field = *std::move(parsed);
    return absl::OkStatus();
  };
}

// Delegates to SplitList, so "a,b" binds two entries; this closure never fails.
std::function<absl::Status(std::string_view)> list(std::vector<std::string>& field) {
  return [&field](std::string_view value) {
    field = SplitList(value);
    return absl::OkStatus();
  };
}

// A TCP or UDP port: an integer in 1..65535 (an empty value still leaves 0,
// like every setting).
absl::StatusOr<int32_t> parsePort(std::string_view text) {
  auto value = ParseInt32(text);
  if (!value.ok()) return value.status();
  if (*value < 1 || *value > 65535) {
    return absl::OutOfRangeError(fmt::format("port {} out of the 1..65535 range", quote(text)));
  }
  return value;
}

// A count of bytes: a 64-bit integer that is not negative.
absl::StatusOr<int64_t> parseByteCount(std::string_view value) {
  auto n = ParseInt64(value);
  // A parse error passes through as it is; only a successfully parsed negative gets its own
  // message.
  if (n.ok() && *n < 0) {
    return absl::InvalidArgumentError("byte count \"" + std::string(value) + "\" is negative");
  }
  return n;
}

// A span of milliseconds: a 64-bit integer that is not negative.
absl::StatusOr<int64_t> parseMilliseconds(std::string_view value) {
  auto n = ParseInt64(value);
  if (n.ok() && *n < 0) {
    return absl::InvalidArgumentError(fmt::format("milliseconds {} are negative", quote(value)));
  }
  return n;
}

// The input picture bound: 1 pixel up to a square of the longest side a
// worker takes (beyond it that side bound decides alone).
absl::StatusOr<int64_t> parsePixelCount(std::string_view value) {
  auto n = ParseInt64(value);
  // kMost is the square of the per-side limit, so the check admits any count up to a full square
  // picture at that side length.
  constexpr int64_t kMost = workerproto::kMaxInputSide * workerproto::kMaxInputSide;
  if (n.ok() && (*n < 1 || *n > kMost)) {
    return absl::OutOfRangeError(
        fmt::format("pixel count {} out of the range [1..{}]", quote(value), kMost));
  }
  return n;
}

// Mebibytes: an integer from 0 to 1048576 (1 TiB).
absl::StatusOr<int32_t> parseMebibytes(std::string_view value) {
  auto n = ParseInt32(value);
  if (n.ok() && (*n < 0 || *n > (1 << 20)))
    return absl::OutOfRangeError(fmt::format("MiB {} out of the 0..1048576 range", quote(value)));
  return n;
}

// An IPv4 or IPv6 address literal (no host name, no brackets), in its
// canonical text form.
absl::StatusOr<std::string> parseIpAddress(std::string_view value) {
  const std::string text(value);
  // One buffer sized for in6_addr serves both families, since it is at least as large as in_addr.
  unsigned char raw[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  // IPv4 is tried first. The round trip through inet_ntop stores the canonical spelling, so
  // "0:0:0:0:0:0:0:1" becomes "::1". Host names and bracketed forms fail both attempts.
  for (int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, text.c_str(), raw) == 1 &&
        ::inet_ntop(family, raw, out, sizeof out) != nullptr)
      return std::string(out);
  }
  return absl::InvalidArgumentError(fmt::format(
      "{} is not an IPv4 or IPv6 address (127.0.0.1, ::1, 0.0.0.0 or ::)", quote(value)));
}

// The media profile by its name; the error lists the names taken.
absl::StatusOr<MediaProfile> parseMediaProfile(std::string_view value) {
  if (value == "standard") return MediaProfile::kStandard;
  if (value == "realtime") return MediaProfile::kRealtime;
  return absl::InvalidArgumentError(
      fmt::format("unknown media profile {}: standard or realtime", quote(value)));
}

// A decimal within [low, high] (high included only when `highIncluded`,
// low only when `lowIncluded`), named `what` in the error.
auto decimalIn(double low, bool lowIncluded, double high, bool highIncluded, const char* what) {
  // The bounds are captured by value in the returned parser. For example, the share setting uses
  // (0..1], so "0" fails with the message share "0" out of the range (0..1] while "1" passes.
  // Errors in the text itself keep their InvalidArgument code.
  return [=](std::string_view text) -> absl::StatusOr<double> {
    auto value = ParseDecimal(text);
    if (!value.ok()) return value;
    const bool aboveLow = lowIncluded ? *value >= low : *value > low;
    const bool belowHigh = highIncluded ? *value <= high : *value < high;
    if (!aboveLow || !belowHigh) {
      return absl::OutOfRangeError(fmt::format("{} {} out of the range {}{}..{}{}", what,
                                               quote(text), lowIncluded ? "[" : "(", low, high,
                                               highIncluded ? "]" : ")"));
    }
    return value;
  };
}

// An integer within [low, high], named `what` in the error.
auto intIn(int32_t low, int32_t high, const char* what) {
  // Inclusive at both ends, and parse errors pass through unchanged, including 32-bit range
  // errors; intIn(1, 240, ...) rejects "0" and "241".
  return [=](std::string_view text) -> absl::StatusOr<int32_t> {
    auto value = ParseInt32(text);
    if (value.ok() && (*value < low || *value > high)) {
      return absl::OutOfRangeError(
          fmt::format("{} {} out of the range {}..{}", what, quote(text), low, high));
    }
    return value;
  };
}

// Goes through converted, so a list that fails to parse leaves the field unchanged.
std::function<absl::Status(std::string_view)> networks(std::vector<net::IpNetwork>& field) {
  return converted(field, net::ParseNetworkList);
}

// Named flags for the second column of the table, so each row reads as required or optional.
constexpr bool kRequired = true;
constexpr bool kOptional = false;

// The one table of the service's settings: what binds each field, and what
// `vidforge -h` and the README show to the operator. Declaration order of
// Config; ServiceNodeID and NetAddr have no variable.
std::vector<EnvField> settingFields(Config& c) {
  // Each row holds the variable, the required flag, a default text, an assign closure and a help
  // line. When the variable is unset, the default text runs through the same parser as a real
  // value; for example "10s" becomes ten seconds via ParseDuration. Required rows carry an empty
  // default that never takes effect, because their absence is reported instead. Rows bind in this
  // order, which also sets the order of the error messages.
  return {
      {"VIDFORGE_VERSION", kRequired, "", text(c.ServiceVersion),
       "version text of this deployment (1.4.2, 1-4-2-prod, ...)"},
      {"NET_INTERFACE_NAME", kRequired, "", text(c.NetInterfaceName),
       "network interface whose address the service announces"},
      {"NET_INTERFACE_ADDR_INDEX", kOptional, "0", converted(c.NetInterfaceAddrIndex, ParseInt32),
       "position of the announced address in that interface's list"},
      {"USE_NET_INTERFACE_LISTENERS", kRequired, "",
       converted(c.UseNetInterfaceListeners, ParseBool),
       "true: listeners bind to the interface's address only; false: to all"},
      {"GRPC_PORT", kRequired, "", converted(c.GRPCPort, parsePort),
       "TCP port of the control API (gRPC), also announced in Consul"},
      {"GRPC_DEFAULT_TIMEOUT_SEC", kOptional, "5", converted(c.GRPCDefaultTimeoutSec, ParseInt32),
       "time limit in seconds of each call to the media controller"},
      {"PPROF_PORT", kRequired, "", converted(c.PprofPort, parsePort),
       "TCP port of the admin listener: /outputs, POST /drain, /debug/vars, CPU profiles"},
      {"ADMIN_BIND_ADDRESS", kOptional, "127.0.0.1", converted(c.AdminBindAddress, parseIpAddress),
       "address the admin listener binds; 0.0.0.0 or :: for all (it has no login)"},
      {"HTTP_PORT", kRequired, "", converted(c.HTTPPort, parsePort),
       "TCP port of the HTTP endpoints (/ping, /metrics, /service-info)"},
      {"REGULATIVE_PLI_INTERVAL_MS", kOptional, "1000",
       converted(c.RegulativePLIIntervalMs, ParseInt64),
       "minimum spacing in milliseconds of accepted key-frame requests"},
      {"TRANSLATOR_REGULATIVE_NACK_INTERVAL_MS", kOptional, "100",
       converted(c.RegulativeNackIntervalMs, ParseInt64),
       "minimum spacing in milliseconds of accepted NACK requests"},
      {"RETRANSLATOR_VIDEO_BUFFER_SIZE_MS", kOptional, "30000",
       converted(c.RetranslatorVideoBufferSizeMs, ParseInt32),
       "span in milliseconds of input packets kept for retransmission"},
      {"RETRANSLATOR_VIDEO_BUFFER_MAX_BYTES", kOptional,
       std::to_string(kDefaultRetranslatorVideoBufferMaxBytes),
       converted(c.RetranslatorVideoBufferMaxBytes, parseByteCount),
       "datagram bytes kept for retransmission per output at most"},
      {"INPUT_SOURCE_TAKEOVER_MS", kOptional, std::to_string(kDefaultInputSourceTakeoverMs),
       converted(c.InputSourceTakeoverMs, parseMilliseconds),
       "silence of an input's sender after which another source may take its place"},
      {"MAX_INPUT_PACKET_RATE", kOptional, std::to_string(kDefaultMaxInputPacketRate),
       converted(c.MaxInputPacketRate, intIn(0, 100000000, "packet rate")),
       "datagrams per second an output's input may bring in, burst of 1 s; 0: no bound"},
      {"MAX_INPUT_BITRATE_KBIT", kOptional, std::to_string(kDefaultMaxInputBitrateKbit),
       converted(c.MaxInputBitrateKbit, intIn(0, 100000000, "bitrate")),
       "kbit per second an output's input may bring in, burst of 1 s; 0: no bound"},
      {"USE_GST_IMAGEFREEZE", kOptional, "true", converted(c.UseGstImagefreeze, ParseBool),
       "hold the last picture when the input pauses (image-freeze stage)"},
      {"MEDIA_PROFILE", kOptional, "standard", converted(c.Profile, parseMediaProfile),
       "pipeline texts: standard, or realtime (least delay, for conversation)"},
      {"MK_GW_ADDRESSES", kRequired, "", list(c.MKAdresses),
       "media controller's gRPC endpoints, host:port separated by \",\""},
      {"MK_GW_USE_TLS", kRequired, "", converted(c.MKUseTLS, ParseBool),
       "use TLS towards the media controller"},
      {"MK_GW_CA_CERT", kOptional, "", text(c.MKCACert),
       "PEM file of the CAs for the media controller's certificate"},
      {"MK_GW_CLIENT_CERT", kOptional, "", text(c.MKClientCert),
       "PEM client certificate towards the media controller"},
      {"MK_GW_CLIENT_KEY", kOptional, "", text(c.MKClientKey),
       "PEM private key of that client certificate"},
      {"MK_GW_INSECURE_SKIP_VERIFY", kOptional, "false",
       converted(c.MKInsecureSkipVerify, ParseBool),
       "skip verifying the media controller's certificate"},
      {"CONSUL_ENABLED", kRequired, "", converted(c.ConsulEnabled, ParseBool),
       "register the instance in Consul"},
      {"CONSUL_AGENT_HTTP_ADDR", kRequired, "", text(c.ConsulAgentHTTPADDR),
       "address of the Consul agent's HTTP API"},
      {"CONSUL_TOKEN", kRequired, "", text(c.ConsulToken), "access token for the Consul agent"},
      {"CONSUL_SERVICE_GROUP", kRequired, "", text(c.ConsulServiceGroup),
       "Consul service name the instances register under"},
      {"CONSUL_SERVICE_CHECK_PROTOCOL", kRequired, "", text(c.ConsulServiceCheckProtocol),
       "scheme of the Consul health-check URL (http)"},
      {"CONSUL_SERVICE_CHECK_ENDPOINT", kRequired, "", text(c.ConsulServiceCheckEndpoint),
       "path of the Consul health-check URL (/ping)"},
      {"CONSUL_RE_REGISTER_TIME_SEC", kOptional, "10s",
       converted(c.ConsulReRegisterTime, ParseDuration),
       "period of the Consul re-registration, a duration with its unit"},
      {"ORGANIZATION", kOptional, "", text(c.Organization),
       "organisation label of this deployment (metrics, Consul)"},
      {"MIN_INTERNAL_UDP_PORT", kRequired, "", converted(c.MinInternalUDPPort, parsePort),
       "first local port for the outputs; each output takes 8 numbers of the range"},
      {"MAX_INTERNAL_UDP_PORT", kRequired, "", converted(c.MaxInternalUDPPort, parsePort),
       "end of that range, never used itself: (MAX - MIN + 1) / 8 outputs fit"},
      {"MAX_PING_TIME_MS", kRequired, "", converted(c.MaxPingTimeMS, ParseInt32),
       "an output ends when no SetOutputLive reaches it for this long"},
      {"LOG_LEVEL", kOptional, "0", converted(c.LogLevel, ParseInt32),
       "lowest log level written: -1 debug, 0 info, 1 warn, 2 error"},
      {"LOG_UDP", kOptional, "", text(c.LogUDP), "host:port of a UDP log collector"},
      {"CONTROL_TLS_CERT", kOptional, "", text(c.ControlTLSCert),
       "PEM certificate of the control API (all three TLS or none)"},
      {"CONTROL_TLS_KEY", kOptional, "", text(c.ControlTLSKey),
       "PEM private key of that certificate"},
      {"CONTROL_TLS_CLIENT_CA", kOptional, "", text(c.ControlTLSClientCA),
       "PEM CAs that sign the control API callers' certificates"},
      {"MAX_CPU_COST", kOptional, "0",
       converted(c.MaxCpuCost, decimalIn(0, true, 100000, true, "cores")),
       "capacity in CPU cores (7.5) that outputs may take; 0: no limit"},
      {"CPU_COST_WARNING_SHARE", kOptional, "0.8",
       converted(c.CpuCostWarningShare, decimalIn(0, false, 1, true, "share")),
       "share of MAX_CPU_COST committed beyond which /ping answers 429"},
      {"CPU_IDLE_FLOOR_PERCENT", kOptional, "0",
       converted(c.CpuIdleFloorPercent, decimalIn(0, true, 100, false, "percent")),
       "/ping answers 429 while the machine's CPU idle is below it; 0: off"},
      {"MAX_OUTPUT_WIDTH", kOptional, std::to_string(kDefaultMaxOutputWidth),
       converted(c.MaxOutputWidth, intIn(16, 16383, "width")),
       "widest output picture in pixels a request may ask for (16..16383)"},
      {"MAX_OUTPUT_HEIGHT", kOptional, std::to_string(kDefaultMaxOutputHeight),
       converted(c.MaxOutputHeight, intIn(16, 16383, "height")),
       "tallest output picture in pixels a request may ask for (16..16383)"},
      {"MAX_OUTPUT_FRAME_RATE", kOptional, std::to_string(kDefaultMaxOutputFrameRate),
       converted(c.MaxOutputFrameRate, intIn(1, 240, "frame rate")),
       "highest output frame rate a request may ask for (1..240)"},
      {"MAX_OUTPUT_BITRATE_KBIT", kOptional, std::to_string(kDefaultMaxOutputBitrateKbit),
       converted(c.MaxOutputBitrateKbit, intIn(1, 102400, "bitrate")),
       "highest output bitrate in kbit/s a request may ask for (1..102400)"},
      {"MAX_OUTPUTS_PER_TARGET", kOptional, std::to_string(kDefaultMaxOutputsPerTarget),
       converted(c.MaxOutputsPerTarget, intIn(0, 1000000, "count")),
       "outputs that may send to one target IP address at once; 0: no bound"},
      {"TARGET_ALLOWED_NETWORKS", kOptional, "", networks(c.TargetAllowedNetworks),
       "networks (10.0.0.0/8,fd00::/8) the outputs may send to; empty: any"},
      {"CALLBACK_ALLOWED_NETWORKS", kOptional, "", networks(c.CallbackAllowedNetworks),
       "networks the key-frame callback addresses may be in; empty: any"},
      {"WORKER_MEMORY_LIMIT_MB", kOptional, std::to_string(kDefaultWorkerMemoryLimitMB),
       converted(c.WorkerMemoryLimitMB, parseMebibytes),
       "data memory in MiB each worker may take (RLIMIT_DATA); 0: no limit"},
      {"MAX_INPUT_PIXELS", kOptional, std::to_string(workerproto::kDefaultMaxInputPixels),
       converted(c.MaxInputPixels, parsePixelCount),
       "largest input picture decoded, in pixels (4096x2304); each side at most 8192"},
  };
}

}  // namespace

// Builds the table against a throwaway Config so the help output comes from the same rows that
// bind. Only the name, flag, default and help text are moved out. The closures that refer to the
// local Config are destroyed with the temporary vector at the end of the loop, before that Config
// goes out of scope.
std::vector<Setting> Settings() {
  Config unused;
  std::vector<Setting> out;
  for (EnvField& f : settingFields(unused)) {
    out.push_back(
        {std::move(f.variable), f.required, std::move(f.defaultValue), std::move(f.meaning)});
  }
  return out;
}

// Text for the default column: required rows show "required" whatever their default, and optional
// rows with an empty default show "(empty)".
std::string DefaultText(const Setting& setting) {
  if (setting.required) return "required";
  if (setting.defaultValue.empty()) return "(empty)";
  return setting.defaultValue;
}

// Binds every field first, then checks the port range even when binding failed, so both kinds of
// problem appear in one error. The range check runs only when both ports are above 0, and any
// bound port is at least 1 because of parsePort. For example, MIN 40000 with MAX 30000 yields a
// message naming both values, appended after any earlier messages with ". ".
absl::Status BindEnvFrom(Config& c, const EnvLookup& lookup) {
  const std::vector<EnvField> fields = settingFields(c);
  absl::Status bound = BindFields(fields, lookup);
  // An empty range fails every output: end start-up instead.
  if (c.MinInternalUDPPort > 0 && c.MaxInternalUDPPort > 0 &&
      c.MinInternalUDPPort > c.MaxInternalUDPPort) {
    const std::string range =
        fmt::format("MIN_INTERNAL_UDP_PORT {} is above MAX_INTERNAL_UDP_PORT {}",
                    c.MinInternalUDPPort, c.MaxInternalUDPPort);
    return absl::InvalidArgumentError(bound.ok() ? range
                                                 : std::string(bound.message()) + ". " + range);
  }
  return bound;
}

// Reads the real process environment through getenv; BindEnvFrom accepts any other lookup with the
// same signature.
absl::Status BindEnv(Config& config) { return BindEnvFrom(config, ProcessEnv); }

// Generates a random UUID as lowercase 36-character text (37 bytes with the terminator) to use as
// the node id; every other field keeps its Config default until a bind fills it.
Config NewConfig() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  Config config;
  config.ServiceNodeID = text;
  return config;
}

}  // namespace vf::configs
