/*
 * Exercises the request checks by tables of cases: saneRequest builds an add request that passes
 * every check, each case changes one field, and the resulting Status is compared against one of
 * three outcomes: OK, a limit error with its exact text, or INVALID_ARGUMENT that is not a limit
 * error. testPolicy supplies the maxima, own addresses and own ports that CheckOutputParams,
 * CheckBitrate and CheckDestination read. Each loop sets SCOPED_TRACE or streams the case name, so
 * a failing row is named in the output. Because every case starts from a fresh copy of
 * saneRequest, a failure can be traced to the one field that case changed.
 */
#include "vidforge/requestcheck/request_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vf::requestcheck {
namespace {

using ::testing::HasSubstr;

// A request that every check here admits: short ids, IPv4 loopback target and callback on ports
// 40000 and 50000 (outside every ownPorts span of testPolicy), known codecs, an even H264 size,
// and frame rate, bitrate and payload type inside testPolicy's bounds.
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
  r.set_outpayload(96);
  return r;
}

// value() on a failed parse does not yield an address, so a malformed literal stops the test
// instead of being checked; the tables therefore hold only valid literals.
net::IpAddress ip(const char* text) { return net::IpAddress::Parse(text).value(); }

// The defaults of the settings, a service announced at 10.0.0.5 with its
// listeners at 47100..47102 and its outputs' ports at 47200..47399.
Policy testPolicy() {
  Policy p;
  p.maxWidth = 4096;
  p.maxHeight = 2160;
  p.maxFrameRate = 60;
  // 100000 kbit/s is also the bit/s bound of 100000000 that CheckBitrate applies to VP8, VP9, H263
  // and H263P.
  p.maxBitrateKbit = 100000;
  p.ownAddresses = {ip("10.0.0.5")};
  // Spans are inclusive; a single port has first equal to last and is printed as one number, the
  // 47200..47399 span as a range, and the third member is copied verbatim into CheckDestination's
  // messages.
  p.ownPorts = {{47100, 47100, "control (GRPC_PORT)"},
                {47101, 47101, "HTTP (HTTP_PORT)"},
                {47102, 47102, "profiling (PPROF_PORT)"},
                {47200, 47399, "internal UDP"}};
  return p;
}

TEST(RequestCheck, IdsUpToTheLimitPassAndOneByteMoreIsALimitError) {
  // field is the name the error text must start with; set replaces that id on the request so one
  // loop covers all three ids.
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
    // Exactly kMaxIDBytes (256) passes: the bound is inclusive.
    c.set(r, std::string(kMaxIDBytes, 'x'));
    EXPECT_TRUE(CheckAddRequest(r).ok()) << CheckAddRequest(r);

    // 257 bytes, one over, and the message must name the field, the length 257 and the limit 256.
    c.set(r, std::string(kMaxIDBytes + 1, 'x'));
    auto st = CheckAddRequest(r);
    EXPECT_TRUE(IsLimitError(st)) << st;
    EXPECT_EQ(st.message(), std::string(c.field) + " is 257 bytes long, the limit is 256 bytes");

    // The length is judged before anything else: a request that is wrong in
    // other ways as well still names the limit.
    r.clear_quality();
    // Without a Quality the request would otherwise fail with "no Quality", which is not a limit
    // error; still getting a limit error shows CheckAddRequestLimits runs first.
    EXPECT_TRUE(IsLimitError(CheckAddRequest(r)));
  }
}

TEST(RequestCheck, ALengthIsCountedInBytes) {
  // 128 two-byte characters: 256 bytes pass, one more character does not.
  std::string id;
  // 128 iterations of a two-byte sequence give 256 bytes but only 128 characters, so passing at
  // 256 and failing at 258 proves bytes are counted.
  for (int i = 0; i < 128; ++i) id += "\xc3\xa9";
  EXPECT_TRUE(CheckIDLength("ID", id).ok());
  EXPECT_TRUE(IsLimitError(CheckIDLength("ID", id + "\xc3\xa9")));
  // There is no lower bound: an empty id is within the limit.
  EXPECT_TRUE(CheckIDLength("ID", "").ok());
}

TEST(RequestCheck, NackEntriesUpToTheLimitPass) {
  EXPECT_TRUE(CheckNackCount(0).ok());
  // 0 and exactly kMaxNackEntries pass; at up to 17 packets per entry the bound allows 4096 x 17 =
  // 69632 packets in one request.
  EXPECT_TRUE(CheckNackCount(kMaxNackEntries).ok());
  auto st = CheckNackCount(kMaxNackEntries + 1);
  EXPECT_TRUE(IsLimitError(st));
  EXPECT_EQ(st.message(), "Nacks has 4097 entries, the limit is 4096 entries");
  // A count far above the bound is refused the same way, not treated differently.
  EXPECT_TRUE(IsLimitError(CheckNackCount(650000)));
}

TEST(RequestCheck, OnlyLimitErrorsAreLimitErrors) {
  EXPECT_FALSE(IsLimitError(absl::OkStatus()));
  // Code and text alone do not make a limit error: an InvalidArgumentError that reads like one is
  // not recognised, so IsLimitError depends on a mark that LimitError adds.
  EXPECT_FALSE(IsLimitError(absl::InvalidArgumentError("ID is 300 bytes long")));
  EXPECT_TRUE(IsLimitError(LimitError("x")));
  // A copy handed through other layers keeps its mark.
  absl::Status copy = LimitError("y");
  // The mark must survive a move as well as a copy, since statuses are passed up through other
  // layers.
  absl::Status moved = std::move(copy);
  EXPECT_TRUE(IsLimitError(moved));
}

// Refusals for requests that cannot run at all; they share INVALID_ARGUMENT with the limit errors
// but must not carry the limit mark.
TEST(RequestCheck, RefusesUnusableAddRequests) {
  struct Case {
    const char* name;
    std::function<void(vidforge::AddVideoOutputRequest&)> spoil;
    // Matched with HasSubstr, so only this part of the message is fixed.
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
    // The control API tells the two kinds apart by IsLimitError, not by the code they share.
    EXPECT_FALSE(IsLimitError(st)) << "only the bounds are limit errors";
  }
}

// Variations that CheckAddRequest must still admit; host names are judged by form here, with no
// lookup.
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
         // An IPv6 literal is a host address for both fields.
         r.mutable_callbackaddress()->set_ip("fd00::2");
       }},
      {"host names",
       [](auto& r) {
         r.mutable_targetaddress()->set_ip("media-1.example");
         // A single-label name passes as a plain host name.
         r.mutable_callbackaddress()->set_ip("localhost");
       }},
      {"highest ports",
       [](auto& r) {
         r.mutable_targetaddress()->set_port(65535);
         // 65535 is the top of the inclusive port range 1..65535.
         r.mutable_callbackaddress()->set_port(65535);
       }},
      {"H263 at CIF",
       [](auto& r) {
         r.set_outcodec(vidforge::H263);
         r.mutable_quality()->set_width(352);
         // 352x288 is accepted as an H.263 picture format, unlike 640x360 in the refusal table.
         r.mutable_quality()->set_height(288);
       }},
      {"empty ids",
       [](auto& r) {
         r.clear_id();
         r.clear_eventid();
         // Cleared ids are empty strings, which CheckIDLength admits.
         r.clear_organizationid();
       }},
  };
  for (const auto& c : cases) {
    auto r = saneRequest();
    c.change(r);
    // CheckAddRequest is called a second time only to print the status when the first call fails.
    EXPECT_TRUE(CheckAddRequest(r).ok()) << c.name << ": " << CheckAddRequest(r);
  }
}

// CheckOutputParams messages are compared whole; the lower bound of a size depends on the codec: 2
// for H264 and H264HP (least even), 16 for H265, 4 for H263P, 1 for VP8, VP9 and H263.
TEST(OutputParams, HostileValuesAreRefusedNamingFieldValueAndRange) {
  struct Case {
    const char* name;
    std::function<void(vidforge::AddVideoOutputRequest&)> spoil;
    const char* error;  // the whole text
  } cases[] = {
      {"0x0", [](auto& r) { r.mutable_quality()->set_width(0); },
       "Quality.Width 0 is out of the range 2..4096 for H264 outputs"},
      {"negative height", [](auto& r) { r.mutable_quality()->set_height(-1); },
       "Quality.Height -1 is out of the range 2..2160 for H264 outputs"},
      {"16384 wide", [](auto& r) { r.mutable_quality()->set_width(16384); },
       "Quality.Width 16384 is out of the range 2..4096 for H264 outputs"},
      {"one over the height", [](auto& r) { r.mutable_quality()->set_height(2161); },
       "Quality.Height 2161 is out of the range 2..2160 for H264 outputs"},
      {"odd H264 width", [](auto& r) { r.mutable_quality()->set_width(641); },
       "Quality.Width 641 is not a multiple of 2, as H264 outputs need"},
      {"odd H264HP height",
       [](auto& r) {
         r.set_outcodec(vidforge::H264HP);
         // 359 is inside the range but odd, so the step rule, not the range, refuses it.
         r.mutable_quality()->set_height(359);
       },
       "Quality.Height 359 is not a multiple of 2, as H264HP outputs need"},
      {"tiny H265",
       [](auto& r) {
         r.set_outcodec(vidforge::H265);
         r.mutable_quality()->set_width(8);
       },
       "Quality.Width 8 is out of the range 16..4096 for H265 outputs"},
      {"H263P beyond its picture format",
       [](auto& r) {
         r.set_outcodec(vidforge::H263P);
         // 2052 is a multiple of 4 but above 2048, the H263P cap that applies even though the
         // policy allows 4096.
         r.mutable_quality()->set_width(2052);
       },
       "Quality.Width 2052 is out of the range 4..2048 for H263P outputs"},
      {"H263P not a multiple of 4",
       [](auto& r) {
         r.set_outcodec(vidforge::H263P);
         // 362 is within 4..2160 but 362 = 4 x 90 + 2.
         r.mutable_quality()->set_height(362);
       },
       "Quality.Height 362 is not a multiple of 4, as H263P outputs need"},
      {"VP8 0 high",
       [](auto& r) {
         r.set_outcodec(vidforge::VP8);
         r.mutable_quality()->set_height(0);
       },
       "Quality.Height 0 is out of the range 1..2160 for VP8 outputs"},
      {"H263 at 0x0 is a size error before a format error",
       [](auto& r) {
         r.set_outcodec(vidforge::H263);
         // CheckOutputParams judges only the size; an H263 width of 0 fails the 1..4096 range, and
         // whether a size is a picture format is left to CheckAddRequest.
         r.mutable_quality()->set_width(0);
       },
       "Quality.Width 0 is out of the range 1..4096 for H263 outputs"},
      {"frame rate 0", [](auto& r) { r.mutable_quality()->set_framerate(0); },
       "Quality.FrameRate 0 is out of the range 1..60"},
      {"frame rate -5", [](auto& r) { r.mutable_quality()->set_framerate(-5); },
       "Quality.FrameRate -5 is out of the range 1..60"},
      {"frame rate 1000", [](auto& r) { r.mutable_quality()->set_framerate(1000); },
       "Quality.FrameRate 1000 is out of the range 1..60"},
      {"bitrate 0", [](auto& r) { r.mutable_quality()->set_bitratekbitsec(0); },
       "Quality.BitrateKBitSec 0 is out of the range 1..100000 kbit/s"},
      {"bitrate max int", [](auto& r) { r.mutable_quality()->set_bitratekbitsec(2147483647); },
       "Quality.BitrateKBitSec 2147483647 is out of the range 1..100000 kbit/s"},
      {"bitrate that wraps x1000 for VP8",
       [](auto& r) {
         r.set_outcodec(vidforge::VP8);
         // 4294968 x 1000 = 4294968000, above 2^32 - 1; the value is refused against the kbit/s
         // range 1..100000, so the product never has to fit.
         r.mutable_quality()->set_bitratekbitsec(4294968);
       },
       "Quality.BitrateKBitSec 4294968 is out of the range 1..100000 kbit/s"},
      {"payload type 300", [](auto& r) { r.set_outpayload(300); },
       "OutPayload 300 is out of the range 0..127"},
      {"payload type -1", [](auto& r) { r.set_outpayload(-1); },
       "OutPayload -1 is out of the range 0..127"},
      {"payload type 128", [](auto& r) { r.set_outpayload(128); },
       "OutPayload 128 is out of the range 0..127"},
  };
  // One policy for all cases: width 4096, height 2160, frame rate 60 and bitrate 100000 are the
  // maxima in the expected texts.
  const Policy policy = testPolicy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = saneRequest();
    c.spoil(r);
    auto st = CheckOutputParams(r, policy);
    EXPECT_TRUE(IsLimitError(st)) << st;
    EXPECT_EQ(st.message(), c.error);
  }
}

// Each range admits its own edges; OutSSRC is an int32 field, so an SSRC above 2^31 arrives
// negative (0xFFFFFFFF as -1) and INT32_MIN must pass as well.
TEST(OutputParams, TheEdgesOfEachRangePassAndSsrcIsAnyValue) {
  struct Case {
    const char* name;
    std::function<void(vidforge::AddVideoOutputRequest&)> change;
  } cases[] = {
      {"as built", [](auto&) {}},
      {"largest picture, rate and bitrate",
       [](auto& r) {
         r.mutable_quality()->set_width(4096);
         r.mutable_quality()->set_height(2160);
         r.mutable_quality()->set_framerate(60);
         r.mutable_quality()->set_bitratekbitsec(100000);
       }},
      {"smallest",
       [](auto& r) {
         r.mutable_quality()->set_width(2);
         // 2x2 is the least H264 size: even and at least 2.
         r.mutable_quality()->set_height(2);
         r.mutable_quality()->set_framerate(1);
         r.mutable_quality()->set_bitratekbitsec(1);
       }},
      {"odd VP9",
       [](auto& r) {
         r.set_outcodec(vidforge::VP9);
         r.mutable_quality()->set_width(641);
         // VP9 has no step, so an odd width and a height of 1 both pass.
         r.mutable_quality()->set_height(1);
       }},
      {"H263P at its largest",
       [](auto& r) {
         r.set_outcodec(vidforge::H263P);
         r.mutable_quality()->set_width(2048);
         // 2048x1152 is the largest H263P size, both multiples of 4.
         r.mutable_quality()->set_height(1152);
       }},
      {"H265 at 16x16",
       [](auto& r) {
         r.set_outcodec(vidforge::H265);
         r.mutable_quality()->set_width(16);
         // 16 is both the H265 minimum and even.
         r.mutable_quality()->set_height(16);
       }},
      {"payload types 0 and 127", [](auto& r) { r.set_outpayload(127); }},
      {"payload type 0", [](auto& r) { r.set_outpayload(0); }},
      {"SSRC above 2^31 arrives negative", [](auto& r) { r.set_outssrc(-1); }},
      {"SSRC lowest", [](auto& r) { r.set_outssrc(INT32_MIN); }},
  };
  const Policy policy = testPolicy();
  for (const auto& c : cases) {
    auto r = saneRequest();
    c.change(r);
    EXPECT_TRUE(CheckOutputParams(r, policy).ok())
        << c.name << ": " << CheckOutputParams(r, policy);
  }
  // A settable maximum: a deployment that allows 8K.
  Policy wide = policy;
  wide.maxWidth = 7680;
  // The maxima come from the policy passed in, so the same 7680x4320 request passes under wide and
  // fails under testPolicy.
  wide.maxHeight = 4320;
  auto r = saneRequest();
  r.mutable_quality()->set_width(7680);
  r.mutable_quality()->set_height(4320);
  EXPECT_TRUE(CheckOutputParams(r, wide).ok());
  EXPECT_FALSE(CheckOutputParams(r, policy).ok());
}

// CheckBitrate judges in the unit SetBitrate uses for the output's encoder: kbit/s up to
// maxBitrateKbit for H264, H264HP and H265, bit/s up to maxBitrateKbit x 1000 = 100000000 for the
// others.
TEST(OutputParams, SetBitrateIsJudgedInTheUnitOfTheOutputsEncoder) {
  struct Case {
    vidforge::Codecs codec;
    int64_t bitrate;
    const char* error;  // empty: passes
  } cases[] = {
      {vidforge::H264, 1, ""},
      {vidforge::H264, 100000, ""},
      {vidforge::H264, 100001,
       "Bitrate 100001 is out of the range 1..100000 kbit/s for H264 outputs"},
      {vidforge::H265, 0, "Bitrate 0 is out of the range 1..100000 kbit/s for H265 outputs"},
      {vidforge::H264HP, -20,
       "Bitrate -20 is out of the range 1..100000 kbit/s for H264HP outputs"},
      {vidforge::VP8, 1500000, ""},
      {vidforge::VP8, 100000000, ""},
      {vidforge::VP8, 100000001,
       "Bitrate 100000001 is out of the range 1..100000000 bit/s for VP8 outputs"},
      {vidforge::VP9, 2147483647,
       "Bitrate 2147483647 is out of the range 1..100000000 bit/s for VP9 outputs"},
      {vidforge::H263, 0, "Bitrate 0 is out of the range 1..100000000 bit/s for H263 outputs"},
      {vidforge::H263P, 20, ""},
  };
  const Policy policy = testPolicy();
  for (const auto& c : cases) {
    // The enum converts to int for std::to_string, so the trace shows the codec number.
    SCOPED_TRACE(std::to_string(c.codec) + " " + std::to_string(c.bitrate));
    auto st = CheckBitrate(c.codec, c.bitrate, policy);
    // An empty error text marks a case that must pass.
    if (*c.error == 0) {
      EXPECT_TRUE(st.ok()) << st;
    } else {
      EXPECT_TRUE(IsLimitError(st)) << st;
      EXPECT_EQ(st.message(), c.error);
    }
  }
}

// CheckDestination refusals, compared whole; each own-port message lists every span and every own
// address: the loopback networks first, then ownAddresses.
TEST(Destinations, HostileTargetsAndCallbacksAreRefusedWithTheirReason) {
  Policy policy = testPolicy();
  struct Case {
    const char* field;
    const char* address;
    int32_t port;
    const char* error;  // the whole text
  } cases[] = {
      {"TargetAddress", "0.0.0.0", 40000,
       "TargetAddress.IP 0.0.0.0 is an unspecified address: only unicast host addresses are "
       "allowed"},
      {"TargetAddress", "::", 40000,
       "TargetAddress.IP :: is an unspecified address: only unicast host addresses are allowed"},
      {"CallbackAddress", "0.1.2.3", 50000,
       "CallbackAddress.IP 0.1.2.3 is an unspecified address: only unicast host addresses are "
       "allowed"},
      {"TargetAddress", "255.255.255.255", 40000,
       "TargetAddress.IP 255.255.255.255 is the broadcast address: only unicast host addresses "
       "are allowed"},
      {"TargetAddress", "224.0.0.1", 40000,
       "TargetAddress.IP 224.0.0.1 is a multicast address: only unicast host addresses are "
       "allowed"},
      {"TargetAddress", "::ffff:239.1.2.3", 40000,
       "TargetAddress.IP 239.1.2.3 is a multicast address: only unicast host addresses are "
       "allowed"},
      {"CallbackAddress", "ff02::1", 50000,
       "CallbackAddress.IP ff02::1 is a multicast address: only unicast host addresses are "
       "allowed"},
      {"TargetAddress", "127.0.0.1", 47100,
       "TargetAddress 127.0.0.1:47100 is the service's own control (GRPC_PORT) port: ports "
       "47100, 47101, 47102, 47200..47399 are refused on 127.0.0.0/8, ::1, 10.0.0.5"},
      {"CallbackAddress", "127.0.0.1", 47101,
       "CallbackAddress 127.0.0.1:47101 is the service's own HTTP (HTTP_PORT) port: ports "
       "47100, 47101, 47102, 47200..47399 are refused on 127.0.0.0/8, ::1, 10.0.0.5"},
      {"TargetAddress", "::1", 47102,
       "TargetAddress ::1:47102 is the service's own profiling (PPROF_PORT) port: ports "
       "47100, 47101, 47102, 47200..47399 are refused on 127.0.0.0/8, ::1, 10.0.0.5"},
      {"TargetAddress", "10.0.0.5", 47200,
       "TargetAddress 10.0.0.5:47200 is the service's own internal UDP port: ports "
       "47100, 47101, 47102, 47200..47399 are refused on 127.0.0.0/8, ::1, 10.0.0.5"},
      {"TargetAddress", "127.1.2.3", 47399,
       "TargetAddress 127.1.2.3:47399 is the service's own internal UDP port: ports "
       "47100, 47101, 47102, 47200..47399 are refused on 127.0.0.0/8, ::1, 10.0.0.5"},
      {"TargetAddress", "::ffff:127.0.0.1", 47250,
       "TargetAddress 127.0.0.1:47250 is the service's own internal UDP port: ports "
       "47100, 47101, 47102, 47200..47399 are refused on 127.0.0.0/8, ::1, 10.0.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + std::to_string(c.port));
    // An empty allow list admits any network, so only the built-in refusals and ownPorts apply
    // here.
    auto st = CheckDestination(c.field, ip(c.address), c.port, {}, policy);
    EXPECT_TRUE(IsLimitError(st)) << st;
    EXPECT_EQ(st.message(), c.error);
  }
  // The same ports elsewhere, and other ports here, are anyone's.
  for (auto [address, port] :
       std::initializer_list<std::pair<const char*, int32_t>>{{"192.0.2.9", 47100},
                                                              {"10.0.0.6", 47250},
                                                              {"127.0.0.1", 47199},
                                                              {"127.0.0.1", 47400},
                                                              {"10.0.0.5", 40000},
                                                              {"::1", 40000},
                                                              {"fd00::2", 47100}}) {
    EXPECT_TRUE(CheckDestination("TargetAddress", ip(address), port, {}, policy).ok())
        << address << ":" << port;
  }
}

// A non-empty allow list refuses everything outside it, but never admits what the other checks
// refuse.
TEST(Destinations, AnAllowListAdmitsItsNetworksOnly) {
  const Policy policy = testPolicy();
  // The list is comma-separated and may mix IPv4 and IPv6 networks.
  const auto allowed = net::ParseNetworkList("10.0.0.0/8,fd00::/8").value();
  EXPECT_TRUE(CheckDestination("TargetAddress", ip("10.1.2.3"), 40000, allowed, policy).ok());
  EXPECT_TRUE(CheckDestination("TargetAddress", ip("fd00::7"), 40000, allowed, policy).ok());
  auto st = CheckDestination("CallbackAddress", ip("192.0.2.9"), 50000, allowed, policy);
  EXPECT_TRUE(IsLimitError(st)) << st;
  // The refusal names the field, the address and every allowed network in list order.
  EXPECT_EQ(st.message(),
            "CallbackAddress.IP 192.0.2.9 is outside the allowed networks 10.0.0.0/8, fd00::/8");
  // The list does not open what is refused anyway.
  EXPECT_FALSE(CheckDestination("TargetAddress", ip("10.0.0.5"), 47100, allowed, policy).ok());
  const auto everything = net::ParseNetworkList("0.0.0.0/0").value();
  EXPECT_FALSE(CheckDestination("TargetAddress", ip("224.0.0.1"), 40000, everything, policy).ok());
}

TEST(Destinations, ATargetAtItsBoundIsBusyNotInvalid) {
  // 64 running against a bound of 64 is already busy: a new output would make 65.
  auto st = TargetBusyError(ip("192.0.2.7"), 64, 64);
  EXPECT_TRUE(IsTargetBusyError(st));
  // Busy is RESOURCE_EXHAUSTED and carries its own mark, not the limit mark, since it clears as
  // outputs end.
  EXPECT_FALSE(IsLimitError(st));
  EXPECT_EQ(st.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(st.message(),
            "TargetAddress.IP 192.0.2.7 already receives 64 outputs, the limit is "
            "64 per address");
  // Like IsLimitError, IsTargetBusyError relies on a mark, so a plain ResourceExhaustedError is
  // not recognised.
  EXPECT_FALSE(IsTargetBusyError(absl::ResourceExhaustedError("look-alike")));
}

}  // namespace
}  // namespace vf::requestcheck
