#include "vidforge/requestcheck/request_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vf::requestcheck {
namespace {

using ::testing::HasSubstr;

vidforge::AddVideoOutputRequest saneRequest() {
  vidforge::AddVideoOutputRequest r;
  r.set_id("out-1");
  r.set_eventid("ev-1");
  r.set_organizationid("org-1");
  r.mutable_targetaddress()->set_ip("127.0.0.1");
  r.mutable_targetaddress()->set_port(40000);
  r.mutable_callbackaddress()->set_ip("127.0.0.1");
  r.mutable_callbackaddress()->set_port(50000);
  r.set_incodec(vidforge::VP8);
  r.set_outcodec(vidforge::H264);
  r.mutable_quality()->set_width(640);
  r.mutable_quality()->set_height(360);
  r.mutable_quality()->set_framerate(25);
  r.mutable_quality()->set_bitratekbitsec(800);
  return r;
}

TEST(RequestCheck, IdsUpToTheLimitPassAndOneByteMoreIsALimitError) {
  struct Case {
    const char* field;
    std::function<void(vidforge::AddVideoOutputRequest&, std::string)> set;
  } cases[] = {
      {"ID", [](auto& r, std::string v) { r.set_id(std::move(v)); }},
      {"EventID", [](auto& r, std::string v) { r.set_eventid(std::move(v)); }},
      {"OrganizationID", [](auto& r, std::string v) { r.set_organizationid(std::move(v)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto r = saneRequest();
    c.set(r, std::string(kMaxIDBytes, 'x'));
    EXPECT_TRUE(CheckAddRequest(r).ok()) << CheckAddRequest(r);

    c.set(r, std::string(kMaxIDBytes + 1, 'x'));
    auto st = CheckAddRequest(r);
    EXPECT_TRUE(IsLimitError(st)) << st;
    EXPECT_EQ(st.message(), std::string(c.field) + " is 257 bytes long, the limit is 256 bytes");

    // The length is judged before anything else: a request that is wrong in
    // other ways as well still names the limit.
    r.clear_quality();
    EXPECT_TRUE(IsLimitError(CheckAddRequest(r)));
  }
}

TEST(RequestCheck, ALengthIsCountedInBytes) {
  // 128 two-byte characters: 256 bytes pass, one more character does not.
  std::string id;
  for (int i = 0; i < 128; ++i) id += "\xc3\xa9";
  EXPECT_TRUE(CheckIDLength("ID", id).ok());
  EXPECT_TRUE(IsLimitError(CheckIDLength("ID", id + "\xc3\xa9")));
  EXPECT_TRUE(CheckIDLength("ID", "").ok());
}

TEST(RequestCheck, NackEntriesUpToTheLimitPass) {
  EXPECT_TRUE(CheckNackCount(0).ok());
  EXPECT_TRUE(CheckNackCount(kMaxNackEntries).ok());
  auto st = CheckNackCount(kMaxNackEntries + 1);
  EXPECT_TRUE(IsLimitError(st));
  EXPECT_EQ(st.message(), "Nacks has 4097 entries, the limit is 4096 entries");
  EXPECT_TRUE(IsLimitError(CheckNackCount(650000)));
}

TEST(RequestCheck, OnlyLimitErrorsAreLimitErrors) {
  EXPECT_FALSE(IsLimitError(absl::OkStatus()));
  EXPECT_FALSE(IsLimitError(absl::InvalidArgumentError("ID is 300 bytes long")));
  EXPECT_TRUE(IsLimitError(LimitError("x")));
  // A copy handed through other layers keeps its mark.
  absl::Status copy = LimitError("y");
  absl::Status moved = std::move(copy);
  EXPECT_TRUE(IsLimitError(moved));
}

TEST(RequestCheck, RefusesUnusableAddRequests) {
  struct Case {
    const char* name;
    std::function<void(vidforge::AddVideoOutputRequest&)> spoil;
    const char* error;  // a part of the error text
  } cases[] = {
      {"no quality", [](auto& r) { r.clear_quality(); }, "no Quality"},
      {"no target", [](auto& r) { r.clear_targetaddress(); }, "no TargetAddress"},
      {"target with a blank", [](auto& r) { r.mutable_targetaddress()->set_ip("1.2.3.4 ! x"); },
       "TargetAddress.IP \"1.2.3.4 ! x\""},
      {"long target", [](auto& r) { r.mutable_targetaddress()->set_ip(std::string(5000, 'a')); },
       "TargetAddress.IP of 5000 bytes"},
      {"target port 0", [](auto& r) { r.mutable_targetaddress()->set_port(0); },
       "TargetAddress.Port 0"},
      {"target port negative", [](auto& r) { r.mutable_targetaddress()->set_port(-5); },
       "TargetAddress.Port -5"},
      {"target port too big", [](auto& r) { r.mutable_targetaddress()->set_port(65536); },
       "TargetAddress.Port 65536"},
      {"callback unix socket",
       [](auto& r) { r.mutable_callbackaddress()->set_ip("unix:/tmp/cb.sock"); },
       "CallbackAddress.IP"},
      {"callback dns scheme",
       [](auto& r) { r.mutable_callbackaddress()->set_ip("dns://8.8.8.8/cb.example"); },
       "CallbackAddress.IP"},
      {"callback port negative", [](auto& r) { r.mutable_callbackaddress()->set_port(-1); },
       "CallbackAddress.Port -1"},
      {"callback without port", [](auto& r) { r.mutable_callbackaddress()->clear_port(); },
       "CallbackAddress.Port 0"},
      {"unknown input codec", [](auto& r) { r.set_incodec(static_cast<vidforge::Codecs>(7)); },
       "unknown InCodec 7"},
      {"unknown output codec", [](auto& r) { r.set_outcodec(static_cast<vidforge::Codecs>(-1)); },
       "unknown OutCodec -1"},
      {"H263 at 640x360", [](auto& r) { r.set_outcodec(vidforge::H263); },
       "H263 output needs an H.263 picture format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = saneRequest();
    c.spoil(r);
    auto st = CheckAddRequest(r);
    EXPECT_EQ(st.code(), absl::StatusCode::kInvalidArgument) << st;
    EXPECT_THAT(std::string(st.message()), HasSubstr(c.error));
    EXPECT_FALSE(IsLimitError(st)) << "only the bounds are limit errors";
  }
}

TEST(RequestCheck, AdmitsSaneAddRequests) {
  struct Case {
    const char* name;
    std::function<void(vidforge::AddVideoOutputRequest&)> change;
  } cases[] = {
      {"as built", [](auto&) {}},
      {"no callback", [](auto& r) { r.clear_callbackaddress(); }},
      {"IPv6 target and callback",
       [](auto& r) {
         r.mutable_targetaddress()->set_ip("::1");
         r.mutable_callbackaddress()->set_ip("fd00::2");
       }},
      {"host names",
       [](auto& r) {
         r.mutable_targetaddress()->set_ip("media-1.example");
         r.mutable_callbackaddress()->set_ip("localhost");
       }},
      {"highest ports",
       [](auto& r) {
         r.mutable_targetaddress()->set_port(65535);
         r.mutable_callbackaddress()->set_port(65535);
       }},
      {"H263 at CIF",
       [](auto& r) {
         r.set_outcodec(vidforge::H263);
         r.mutable_quality()->set_width(352);
         r.mutable_quality()->set_height(288);
       }},
      {"empty ids",
       [](auto& r) {
         r.clear_id();
         r.clear_eventid();
         r.clear_organizationid();
       }},
  };
  for (const auto& c : cases) {
    auto r = saneRequest();
    c.change(r);
    EXPECT_TRUE(CheckAddRequest(r).ok()) << c.name << ": " << CheckAddRequest(r);
  }
}

}  // namespace
}  // namespace vf::requestcheck
