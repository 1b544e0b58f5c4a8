#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nlohmann/json.hpp"

namespace vf::version {

// A three-part version number. All zero means "no usable version".
struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;

  // "Major.Minor.Patch" in decimal.
  std::string String() const;
  bool isEmpty() const { return Major == 0 && Minor == 0 && Patch == 0; }
  // Strictly older than `other`, comparing Major, then Minor, then Patch.
  bool lessThen(const Version& other) const;

  friend bool operator==(const Version&, const Version&) = default;
};

// The deployment stage named by a version text: "prod", "unknown" or the
// stage suffix of the text (prod2, dev, qa1, test, stage, ...).
using Stand = std::string;

bool isProd(std::string_view stand);  // begins with "prod"
bool isDev(std::string_view stand);   // begins with "dev" or "qa", or is "test" or "stage"

// What a deployment's free-form version text says about it. Built per call,
// never fails: an unusable text gives the stand "unknown" and an empty version.
struct ServiceInfo {
  vf::version::Stand Stand;
  vf::version::Version Version;
  std::string RawVersion;

  // True when `text` differs from RawVersion.
  bool IsVersionChanged(std::string_view text) const { return text != RawVersion; }
  // Whether this deployment counts as older than `other`: never for
  // development stages, by number for production, always otherwise.
  bool VersionLessThen(const vf::version::Version& other) const;
};

ServiceInfo NewServiceInfo(std::string_view text);

// Members in the order stand, version {Major, Minor, Patch}, rawVersion.
void to_json(nlohmann::ordered_json& json, const Version& version);
void to_json(nlohmann::ordered_json& json, const ServiceInfo& info);

// Parsing steps, exposed for the tests.
// Drops one leading "v", splits at `separator` and converts the first three
// pieces; the empty version when there are fewer pieces or one does not convert.
Version parseVersion(std::string_view text, std::string_view separator);
Version parseHybridVersion(std::string_view text);  // 1.4.2
Version parseCloudVersion(std::string_view text);   // 1-4-2-prod
// Decimal integers with an optional sign; the empty version if any fails.
Version checkVersionParts(std::string_view a, std::string_view b, std::string_view c);
// Element-wise "a is smaller than b", deciding at the first unequal element;
// false when either list is empty or the lists are equal.
bool isVersionLessThenAnother(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

}  // namespace vf::version
