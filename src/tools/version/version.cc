/*
 * Reads a deployment's free-form version text as a stand and a three-part number. NewServiceInfo
 * first tries the dotted form, which always means prod; failing that, it takes the text after the
 * last dash as the stand and parses the dashed form only for a prod stand. Every number must be a
 * plain signed decimal that fits int64, or the whole version is empty.
 */
#include "tools/version/version.h"

#include <charconv>
#include <limits>
#include <optional>

#include "fmt/core.h"

namespace vf::version {
namespace {

// Signed 64-bit decimal with an optional "+" or "-"; nothing else allowed.
std::optional<int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // A second sign, a blank or any other non-digit fails here, so "+-1" and " 1" are refused.
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    // kMax + 1 is 2^63, so -9223372036854775808 is accepted; 0 - magnitude wraps in unsigned
    // arithmetic and the cast gives the negative value, e.g. 5 becomes 2^64 - 5, which converts to
    // -5.
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t at = text.find(separator);
    // Empty pieces are kept and there is always at least one, e.g. "1..2" at "." gives "1", "" and
    // "2".
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  pieces.push_back(text);
  return pieces;
}

}  // namespace

std::string Version::String() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

bool Version::lessThen(const Version& other) const {
  return isVersionLessThenAnother({Major, Minor, Patch}, {other.Major, other.Minor, other.Patch});
}

bool isVersionLessThenAnother(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  // Only the common length is compared, so a list that equals the start of the other is not
  // smaller.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] < b[i]) return true;
    if (a[i] > b[i]) return false;
  }
  return false;
}

bool isProd(std::string_view stand) { return stand.starts_with("prod"); }

bool isDev(std::string_view stand) {
  return stand.starts_with("dev") || stand.starts_with("qa") || stand == "test" || stand == "stage";
}

Version checkVersionParts(std::string_view a, std::string_view b, std::string_view c) {
  auto major = parseDecimal(a);
  auto minor = parseDecimal(b);
  auto patch = parseDecimal(c);
  if (!major || !minor || !patch) return {};
  return {*major, *minor, *patch};
}

Version parseVersion(std::string_view text, std::string_view separator) {
  if (text.starts_with('v')) text.remove_prefix(1);
  const auto pieces = split(text, separator);
  if (pieces.size() < 3) return {};
  return checkVersionParts(pieces[0], pieces[1], pieces[2]);
}

Version parseHybridVersion(std::string_view text) { return parseVersion(text, "."); }

Version parseCloudVersion(std::string_view text) { return parseVersion(text, "-"); }

ServiceInfo NewServiceInfo(std::string_view text) {
  ServiceInfo info{.Stand = "unknown", .Version = {}, .RawVersion = std::string(text)};
  // Any text that converts in dotted form counts as prod; "1.4.2-prod" does not convert, since
  // "2-prod" is no decimal, and a parsed 0.0.0 looks empty and falls through.
  if (Version hybrid = parseHybridVersion(text); !hybrid.isEmpty()) {
    info.Stand = "prod";
    info.Version = hybrid;
    return info;
  }
  const size_t dash = text.rfind('-');
  const std::string_view suffix = dash == std::string_view::npos ? text : text.substr(dash + 1);
  // With no dash the whole text is the suffix. "v1-4-2-prod3" gives the pieces 1, 4, 2 and prod3,
  // so the stand prod3 with 1.4.2.
  if (isProd(suffix)) {
    if (Version cloud = parseCloudVersion(text); !cloud.isEmpty()) {
      info.Stand = std::string(suffix);
      info.Version = cloud;
      return info;
    }
  }
  // Development suffixes keep the empty version even when the text holds numbers, as with
  // "1-2-3-dev".
  if (isDev(suffix)) info.Stand = std::string(suffix);
  return info;
}

bool ServiceInfo::VersionLessThen(const vf::version::Version& other) const {
  if (isDev(Stand)) return false;
  if (isProd(Stand)) return Version.lessThen(other);
  // Stands that are neither dev nor prod, "unknown" included, always count as older.
  return true;
}

void to_json(nlohmann::ordered_json& json, const Version& version) {
  json = nlohmann::ordered_json{
      {"Major", version.Major}, {"Minor", version.Minor}, {"Patch", version.Patch}};
}

void to_json(nlohmann::ordered_json& json, const ServiceInfo& info) {
  json = nlohmann::ordered_json::object();
  json["stand"] = info.Stand;
  // Assigning a Version goes through the to_json above; ordered_json keeps the insertion order.
  json["version"] = info.Version;
  json["rawVersion"] = info.RawVersion;
}

}  // namespace vf::version
