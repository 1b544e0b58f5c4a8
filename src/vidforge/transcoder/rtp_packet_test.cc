/*
 * Exercises the codec end to end. A hand-assembled wire image checks exact encoding and parsing.
 * Round trips check that canonical packets re-encode byte for byte, and tables of malformed
 * datagrams and unencodable headers check the error text. Further cases check how non-canonical
 * datagrams are normalized, that Renumbered edits in place only for a sole handle, and how generic
 * NACK entries expand. Extension headers are built through headerWith, whose spans point into
 * Element vectors, so those vectors must outlive every marshal call that uses the header.
 */
#include "vidforge/transcoder/rtp_packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vf::transcoder {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

Bytes toBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Owns the extension bytes that RtpExtension only views.
struct Element {
  uint8_t id;
  Bytes payload;
};

// A header whose extension views point into `elements`.
RtpHeader headerWith(RtpHeader h, const std::vector<Element>& elements) {
  // Each payload converts to a span over the caller's vector, so destroying or resizing `elements`
  // afterwards leaves the header pointing at freed bytes.
  for (const auto& e : elements) h.Extensions.push_back({e.id, e.payload});
  return h;
}

// Checks every accessor against the header used to build the packet, including the extension
// payload bytes read through Header().
void expectSameFields(const RtpPacket& p, const RtpHeader& h, const Bytes& payload,
                      uint8_t padding) {
  EXPECT_EQ(p.Version(), h.Version);
  EXPECT_EQ(p.Padding(), h.Padding);
  EXPECT_EQ(p.Extension(), h.Extension);
  EXPECT_EQ(p.Marker(), h.Marker);
  EXPECT_EQ(p.PayloadType(), h.PayloadType);
  EXPECT_EQ(p.SequenceNumber(), h.SequenceNumber);
  EXPECT_EQ(p.Timestamp(), h.Timestamp);
  EXPECT_EQ(p.SSRC(), h.SSRC);
  RtpHeader got = p.Header();
  EXPECT_EQ(got.CSRC, h.CSRC);
  // A packet reports profile 0 when its extension flag is clear, whatever the header held.
  EXPECT_EQ(got.ExtensionProfile, h.Extension ? h.ExtensionProfile : 0);
  ASSERT_EQ(got.Extensions.size(), h.Extensions.size());
  for (size_t i = 0; i < h.Extensions.size(); ++i) {
    EXPECT_EQ(got.Extensions[i].id, h.Extensions[i].id) << i;
    EXPECT_EQ(toBytes(got.Extensions[i].payload), toBytes(h.Extensions[i].payload)) << i;
  }
  EXPECT_EQ(toBytes(p.Payload()), payload);
  EXPECT_EQ(p.PaddingSize(), padding);
}

// Worked example: one-byte elements of 1+2 and 1+1 bytes total 5, rounded to 8 bytes, hence the
// length word 0x0002. The first byte 0xB1 is version 2 (0x80), padding (0x20), extension (0x10)
// and one CSRC.
TEST(RtpPacket, EncodesTheWireLayout) {
  // V=2 P X CC=1, M PT=96, seq 0x1234, ts, ssrc, one CSRC, one-byte
  // extension with two elements (1+2 and 1+1 bytes, zero fill to 8), payload,
  // 3 bytes of padding.
  const Bytes wire = {0xB1, 0xE0, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF,
                      0x01, 0x02, 0x03, 0x04,                          // fixed
                      0xCA, 0xFE, 0xBA, 0xBE,                          // CSRC
                      0xBE, 0xDE, 0x00, 0x02,                          // profile, 2 words
                      0x11, 0xAA, 0xBB, 0x20, 0xCC, 0x00, 0x00, 0x00,  // elements + fill
                      0x55, 0x66,                                      // payload
                      0x00, 0x00, 0x03};                               // padding
  // Ids 1 and 2 with lengths 2 and 1 encode as 0x11 and 0x20, since the low nibble holds length
  // minus one.
  std::vector<Element> ext = {{1, {0xAA, 0xBB}}, {2, {0xCC}}};
  RtpHeader h;
  h.Padding = true;
  h.Extension = true;
  h.Marker = true;
  h.PayloadType = 96;
  h.SequenceNumber = 0x1234;
  h.Timestamp = 0xDEADBEEF;
  h.SSRC = 0x01020304;
  h.CSRC = {0xCAFEBABE};
  h.ExtensionProfile = kOneByteExtensionProfile;
  h = headerWith(h, ext);
  const Bytes payload = {0x55, 0x66};

  auto size = RtpMarshalSize(h, payload.size(), 3);
  ASSERT_TRUE(size.ok()) << size.status();
  EXPECT_EQ(*size, wire.size());
  auto encoded = MarshalRtp(h, payload, 3);
  ASSERT_TRUE(encoded.ok()) << encoded.status();
  // Byte equality also covers the zero fill after the elements and the zero padding filler.
  EXPECT_EQ(*encoded, wire);

  auto parsed = RtpPacket::Parse(wire);
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  expectSameFields(**parsed, h, payload, 3);
  EXPECT_EQ(toBytes((*parsed)->Bytes()), wire);
}

TEST(RtpPacket, CanonicalPacketsRoundTripByteForByte) {
  const Bytes blob4 = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes sixteen(16, 0x5A);
  const Bytes big(255, 0x7E);
  struct Case {
    std::string name;
    RtpHeader header;
    std::vector<Element> ext;
    Bytes payload;
    uint8_t padding;
  };
  RtpHeader base;
  base.PayloadType = 111;
  // Maximum sequence number and timestamp show that no field is sign-extended or truncated.
  base.SequenceNumber = 65535;
  base.Timestamp = 0xFFFFFFFF;
  base.SSRC = 0x80000001;
  auto with = [&](auto f) {
    RtpHeader h = base;
    f(h);
    return h;
  };
  // The cases reach the limits RtpMarshalSize allows: 15 CSRC, version 0, 255 and 1 padding bytes,
  // one-byte id 14 with 16 bytes, two-byte id 255 with 255 bytes plus an empty element, an 8-byte
  // opaque block, and the extension flag with no elements.
  std::vector<Case> cases = {
      {"plain", base, {}, {9, 8, 7}, 0},
      {"empty payload", base, {}, {}, 0},
      {"fifteen CSRC",
       with([](RtpHeader& h) {
         for (uint32_t i = 0; i < 15; ++i) h.CSRC.push_back(i * 0x01010101u);
       }),
       {},
       {1},
       0},
      {"version 0 and marker",
       with([](RtpHeader& h) {
         h.Version = 0;
         h.Marker = true;
       }),
       {},
       {1, 2},
       0},
      {"padding only", with([](RtpHeader& h) { h.Padding = true; }), {}, {}, 255},
      {"one padding byte", with([](RtpHeader& h) { h.Padding = true; }), {}, {4}, 1},
      {"one-byte elements fill a word exactly",
       with([](RtpHeader& h) {
         h.Extension = true;
         h.ExtensionProfile = kOneByteExtensionProfile;
       }),
       {{14, {1, 2, 3}}, {3, sixteen}},
       {1},
       0},
      {"two-byte with appbits and an empty element",
       with([](RtpHeader& h) {
         h.Extension = true;
         // Appbits in the low nibble still select the two-byte form. The elements take 2+255, 2+0
         // and 2+1 bytes, 262 in all, rounded to 264.
         h.ExtensionProfile = 0x100F;
         h.Padding = true;
       }),
       {{255, big}, {7, {}}, {1, {0x42}}},
       {6, 6},
       2},
      {"opaque profile",
       with([](RtpHeader& h) {
         h.Extension = true;
         h.ExtensionProfile = 0x0001;
       }),
       {{0, blob4}},
       {3},
       0},
      {"extension flag without elements",
       with([](RtpHeader& h) {
         h.Extension = true;
         h.ExtensionProfile = kOneByteExtensionProfile;
       }),
       {},
       {3},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpHeader h = headerWith(c.header, c.ext);
    auto encoded = MarshalRtp(h, c.payload, c.padding);
    ASSERT_TRUE(encoded.ok()) << encoded.status();
    auto parsed = RtpPacket::Parse(*encoded);
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    expectSameFields(**parsed, h, c.payload, c.padding);
    auto again = (*parsed)->Marshal();
    ASSERT_TRUE(again.ok()) << again.status();
    // Marshal of a parsed canonical packet must reproduce the first encoding exactly.
    EXPECT_EQ(*again, *encoded);
  }
}

TEST(RtpPacket, ParseRejectsMalformedDatagrams) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  // A 12-byte version 2 header. withFirst replaces the first byte to set the CSRC count or the
  // extension or padding flags, then appends the tail.
  const Bytes fixed = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  auto withFirst = [&](uint8_t b0, Bytes tail) {
    Bytes b = fixed;
    b[0] = b0;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // In the "CSRC list cut" case, 0x82 asks for 2 CSRC, needing 20 bytes where 17 exist. In the
  // one-byte overrun, 0x13 is id 1 with 4 bytes, but only 3 follow in the one-word block. In the
  // two-byte case without length, the three zeros are skipped as padding and id 9 is the last
  // byte. In the padding cases, the count 3 exceeds the 2 bytes after the header.
  std::vector<Case> cases = {
      {"empty", {}, "RTP header size insufficient: 0 < 12"},
      {"eleven bytes", Bytes(fixed.begin(), fixed.end() - 1),
       "RTP header size insufficient: 11 < 12"},
      {"CSRC list cut", withFirst(0x82, {1, 2, 3, 4, 5}), "insufficient for 2 CSRC: 17 < 20"},
      {"extension header cut", withFirst(0x90, {0xBE, 0xDE, 0}), "insufficient for extension: 15"},
      {"extension block cut", withFirst(0x90, {0x12, 0x34, 0, 2, 1, 2, 3, 4}),
       "insufficient for extension length: 20 < 24"},
      {"one-byte element overruns", withFirst(0x90, {0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3}),
       "one-byte header extension 1 of 4 bytes overruns"},
      {"two-byte element without length", withFirst(0x90, {0x10, 0x00, 0, 1, 0, 0, 0, 9}),
       "two-byte header extension 9 has no length"},
      {"two-byte element overruns", withFirst(0x90, {0x10, 0x00, 0, 1, 5, 3, 1, 2}),
       "two-byte header extension 5 of 3 bytes overruns"},
      {"padding flag, nothing after header", withFirst(0xA0, {}), "no padding"},
      {"padding count 0", withFirst(0xA0, {7, 0}), "RTP padding count is 0"},
      {"padding longer than the rest", withFirst(0xA0, {7, 3}),
       "padding of 3 bytes exceeds the 2 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = RtpPacket::Parse(c.bytes);
    ASSERT_FALSE(p.ok());
    // Only a substring is matched, so the messages may carry extra context without breaking these
    // checks.
    EXPECT_THAT(std::string(p.status().message()), HasSubstr(c.error));
  }
}

TEST(RtpPacket, NonCanonicalFormsAreReencodedCanonically) {
  struct Case {
    std::string name;
    Bytes in;
    Bytes out;
  };
  const Bytes fixedX = {0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  const Bytes fixedP = {0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Each input parses but is not canonical; the expected output is the normalized form, and 7 is
  // the payload byte in the extension cases. In the last case, id 4 with one byte takes 3 bytes,
  // so the block shrinks from 2 words to 1.
  std::vector<Case> cases = {
      {"padding filler is zeroed", cat(fixedP, {9, 0xFF, 0xEE, 3}), cat(fixedP, {9, 0, 0, 3})},
      {"one-byte padding between elements moves to the end",
       cat(fixedX, {0xBE, 0xDE, 0, 2, 0x10, 0xAA, 0, 0, 0x20, 0xBB, 0, 0, 7}),
       cat(fixedX, {0xBE, 0xDE, 0, 1, 0x10, 0xAA, 0x20, 0xBB, 7})},
      {"id 15 ends the elements", cat(fixedX, {0xBE, 0xDE, 0, 1, 0x10, 0xAA, 0xF0, 0x99, 7}),
       cat(fixedX, {0xBE, 0xDE, 0, 1, 0x10, 0xAA, 0, 0, 7})},
      {"a spare zero word is dropped",
       cat(fixedX, {0x10, 0x00, 0, 2, 4, 1, 0x44, 0, 0, 0, 0, 0, 7}),
       cat(fixedX, {0x10, 0x00, 0, 1, 4, 1, 0x44, 0, 7})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = RtpPacket::Parse(c.in);
    ASSERT_TRUE(p.ok()) << p.status();
    auto again = (*p)->Marshal();
    ASSERT_TRUE(again.ok()) << again.status();
    EXPECT_EQ(*again, c.out);
    auto q = RtpPacket::Parse(*again);
    ASSERT_TRUE(q.ok()) << q.status();
    // The re-encoding must keep the payload and the element count even where its bytes differ.
    EXPECT_EQ(toBytes((*q)->Payload()), toBytes((*p)->Payload()));
    EXPECT_EQ((*q)->Extensions().size(), (*p)->Extensions().size());
  }
}

TEST(RtpPacket, MarshalRejectsUnencodableFields) {
  struct Case {
    std::string name;
    RtpHeader header;
    std::vector<Element> ext;
    uint8_t padding;
    std::string error;
  };
  auto h = [](auto f) {
    RtpHeader x;
    f(x);
    return x;
  };
  auto oneByte = h([](RtpHeader& x) {
    x.Extension = true;
    x.ExtensionProfile = kOneByteExtensionProfile;
  });
  auto twoByte = h([](RtpHeader& x) {
    x.Extension = true;
    x.ExtensionProfile = kTwoByteExtensionProfile;
  });
  auto opaque = h([](RtpHeader& x) {
    x.Extension = true;
    x.ExtensionProfile = 7;
  });
  // Each case breaks one rule checked by RtpMarshalSize; every case gets the same one-byte
  // payload, so only the header can cause the failure.
  std::vector<Case> cases = {
      {"version 4", h([](RtpHeader& x) { x.Version = 4; }), {}, 0, "version 4"},
      {"payload type 128", h([](RtpHeader& x) { x.PayloadType = 128; }), {}, 0, "type 128"},
      {"16 CSRC", h([](RtpHeader& x) { x.CSRC.resize(16); }), {}, 0, "16 CSRC"},
      {"flag without padding", h([](RtpHeader& x) { x.Padding = true; }), {}, 0, "flag set"},
      {"padding without flag", RtpHeader{}, {}, 4, "without the padding flag"},
      {"elements without flag",
       h([](RtpHeader& x) { x.ExtensionProfile = 0xBEDE; }),
       {{1, {1}}},
       0,
       "without the extension flag"},
      {"one-byte id 15", oneByte, {{15, {1}}}, 0, "id 15 outside"},
      {"one-byte id 0", oneByte, {{0, {1}}}, 0, "id 0 outside"},
      {"one-byte empty", oneByte, {{1, {}}}, 0, "has 0 bytes"},
      {"one-byte 17 bytes", oneByte, {{1, Bytes(17)}}, 0, "has 17 bytes"},
      {"two-byte id 0", twoByte, {{0, {1}}}, 0, "id 0 is reserved"},
      {"two-byte 256 bytes", twoByte, {{1, Bytes(256)}}, 0, "256 bytes"},
      {"opaque two elements", opaque, {{0, Bytes(4)}, {0, Bytes(4)}}, 0, "one element, got 2"},
      {"opaque odd length", opaque, {{0, Bytes(3)}}, 0, "multiple of 4 bytes, got 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpHeader hh = headerWith(c.header, c.ext);
    auto out = MarshalRtp(hh, Bytes{1}, c.padding);
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(std::string(out.status().message()), HasSubstr(c.error));
  }
}

// Only the sequence number changes; a handle held elsewhere keeps the packet
// as it was.
TEST(RtpPacket, RenumberedChangesOnlyTheSequenceNumberOfItsOwnCopy) {
  RtpHeader h;
  h.Padding = true;
  h.PayloadType = 100;
  h.SequenceNumber = 0x1234;
  h.Timestamp = 77;
  h.SSRC = 9;
  const Bytes payload = {1, 2, 3};
  // Four padding bytes follow a three-byte payload, and PaddingSize must survive the rewrite.
  const Bytes wire = *MarshalRtp(h, payload, 4);
  Bytes want = wire;
  want[2] = 0xAB;
  want[3] = 0xCD;

  // Parse's result holds one reference, and moving it in keeps that count at one, so Renumbered
  // must return the same object.
  RtpPacketPtr alone = *RtpPacket::Parse(wire);
  const RtpPacket* before = alone.get();
  RtpPacketPtr renumbered = RtpPacket::Renumbered(std::move(alone), 0xABCD);
  EXPECT_EQ(renumbered.get(), before);  // changed in place
  EXPECT_EQ(toBytes(renumbered->Bytes()), want);
  EXPECT_EQ(renumbered->PaddingSize(), 4);

  RtpPacketPtr kept = *RtpPacket::Parse(wire);
  // Passing kept by value copies the handle, giving two references, so Renumbered makes a copy and
  // kept stays unchanged.
  RtpPacketPtr copy = RtpPacket::Renumbered(kept, 0xABCD);
  EXPECT_NE(copy.get(), kept.get());
  EXPECT_EQ(toBytes(copy->Bytes()), want);
  EXPECT_EQ(toBytes(kept->Bytes()), wire);
}

TEST(ExpandGenericNack, ListsPacketIdThenEachSetBit) {
  struct Case {
    uint32_t id, mask;
    std::vector<uint16_t> want;
  };
  std::vector<uint16_t> all = {100};
  for (uint16_t i = 1; i <= 16; ++i) all.push_back(100 + i);
  // 65535 with bit 0 wraps to 0. For 65536 + 5 only 5 is kept and the high mask bits are ignored,
  // leaving bit 1 for 7. 0x8001 gives 10+1 and 10+16.
  std::vector<Case> cases = {
      {1000, 0, {1000}},          {65535, 1, {65535, 0}},
      {10, 0x8001, {10, 11, 26}}, {65536 + 5, 0xFFFF0000u | 0x2, {5, 7}},
      {100, 0xFFFF, all},         {65530, 0x0420, {65530, 0, 5}},  // bits 5 and 10 pass 65535
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ExpandGenericNack(c.id, c.mask), ElementsAreArray(c.want)) << c.id << " " << c.mask;
  }
}

}  // namespace
}  // namespace vf::transcoder
