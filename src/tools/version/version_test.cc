/*
 * Table tests of version parsing, ordering, change detection and JSON; each row gives the input
 * and the whole expected result, and a failing row prints its input.
 */
#include "tools/version/version.h"

#include <gtest/gtest.h>

#include <string>

namespace vf::version {
namespace {

// Rows cover signs and leading zeros per piece, the int64 limit, 0.0.0 reading as no version,
// dashed texts with and without a prod suffix, and development suffixes that keep no numbers.
TEST(NewServiceInfo, Table) {
  struct Case {
    std::string text;
    std::string stand;
    Version version;
  } cases[] = {
      {"1.4.2", "prod", {1, 4, 2}},
      {"v1.4.2", "prod", {1, 4, 2}},
      {"1.4.2.9", "prod", {1, 4, 2}},
      {"+1.-4.02", "prod", {1, -4, 2}},
      {"-1.2.3", "prod", {-1, 2, 3}},
      {"9223372036854775807.0.1", "prod", {INT64_MAX, 0, 1}},
      {"9223372036854775808.0.1", "unknown", {}},  // beyond 64 bits
      {"V1.4.2", "unknown", {}},
      {"vv1.4.2", "unknown", {}},
      {"0.0.0", "unknown", {}},
      {"1..2", "unknown", {}},
      {"1.4", "unknown", {}},
      {" 1.4.2", "unknown", {}},
      {"1-4-2-prod", "prod", {1, 4, 2}},
      {"v1-4-2-prod3", "prod3", {1, 4, 2}},
      {"1-4-prod", "unknown", {}},  // prod suffix but only two numbers
      {"a-b-c-prod", "unknown", {}},
      {"prod", "unknown", {}},
      {"1.4.2-prod", "unknown", {}},  // dotted parse fails on "2-prod", dashed finds two pieces
      {"release-dev", "dev", {}},
      {"build-qa7", "qa7", {}},
      {"x-test", "test", {}},
      {"stage", "stage", {}},
      {"devel", "devel", {}},
      {"x-testing", "unknown", {}},
      {"x-staging", "unknown", {}},
      {"v1.2.3-dev", "dev", {}},  // development stages keep no numbers
      {"1-2-3-dev", "dev", {}},
      {"1.2.3-rc1", "unknown", {}},
      {"", "unknown", {}},
  };
  for (const Case& c : cases) {
    const ServiceInfo info = NewServiceInfo(c.text);
    EXPECT_EQ(info.Stand, c.stand) << c.text;
    // On failure the parsed version is printed in dotted form next to the input.
    EXPECT_EQ(info.Version, c.version) << c.text << " -> " << info.Version.String();
    // RawVersion is the input unchanged, whatever the parse gave.
    EXPECT_EQ(info.RawVersion, c.text);
  }
}

// Prod texts compare by number, dev, qa and stage texts are never older, and texts with the
// unknown stand, the empty one included, always are.
TEST(ServiceInfo, VersionLessThen) {
  struct Case {
    std::string text;  // own version text
    Version other;
    bool want;
  } cases[] = {
      {"1.4.2", {1, 4, 3}, true},
      {"1.4.2", {1, 4, 2}, false},
      {"1.4.2", {1, 3, 9}, false},
      {"1.4.2", {2, 0, 0}, true},
      {"1.4.2", {0, 9, 9}, false},
      {"1.4.2", {1, 5, 0}, true},
      {"1-4-2-prod2", {1, 4, 3}, true},
      {"1-4-2-prod2", {1, 4, 1}, false},
      {"x-dev", {9, 9, 9}, false},
      {"x-qa1", {0, 0, 0}, false},
      {"stage", {9, 9, 9}, false},
      {"garbage", {0, 0, 0}, true},
      {"", {1, 0, 0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewServiceInfo(c.text).VersionLessThen(c.other), c.want)
        << c.text << " < " << c.other.String();
  }
}

TEST(ServiceInfo, IsVersionChanged) {
  const ServiceInfo info = NewServiceInfo("1.4.2");
  EXPECT_FALSE(info.IsVersionChanged("1.4.2"));
  // The comparison is of exact bytes: a leading v or a trailing blank counts as a change although
  // the parsed version is the same.
  EXPECT_TRUE(info.IsVersionChanged("v1.4.2"));
  EXPECT_TRUE(info.IsVersionChanged("1.4.2 "));
  EXPECT_TRUE(info.IsVersionChanged(""));
  EXPECT_FALSE(NewServiceInfo("").IsVersionChanged(""));
}

TEST(Version, StringAndLists) {
  EXPECT_EQ((Version{1, 4, 2}).String(), "1.4.2");
  EXPECT_EQ((Version{-1, 0, 12}).String(), "-1.0.12");
  // Lists compare only over their common length, so an empty list is never smaller and never
  // larger.
  EXPECT_FALSE(isVersionLessThenAnother({}, {1}));
  EXPECT_FALSE(isVersionLessThenAnother({1}, {}));
  EXPECT_TRUE(isVersionLessThenAnother({1, 2}, {1, 3}));
  EXPECT_FALSE(isVersionLessThenAnother({1, 2}, {1, 2}));
}

TEST(ServiceInfo, JsonMembersInOrder) {
  // Members come out in insertion order, and an unusable text still gives the version object, with
  // zeros.
  EXPECT_EQ(nlohmann::ordered_json(NewServiceInfo("1.4.2")).dump(),
            R"({"stand":"prod","version":{"Major":1,"Minor":4,"Patch":2},"rawVersion":"1.4.2"})");
  EXPECT_EQ(nlohmann::ordered_json(NewServiceInfo("")).dump(),
            R"({"stand":"unknown","version":{"Major":0,"Minor":0,"Patch":0},"rawVersion":""})");
}

}  // namespace
}  // namespace vf::version
