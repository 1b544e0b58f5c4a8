// Fuzzes the RTP packet codec in two ways on every input:
//  1. The input as a datagram: if it parses, re-encoding must succeed, parse
//     to the same fields, be a fixed point of parse+encode, and equal the
//     input exactly when the input is in canonical form (zero padding filler;
//     one-byte/two-byte extension elements packed from the block start with
//     only the zero fill to the next word).
//  2. The input as a recipe of header fields, elements, payload and padding:
//     whatever the encoder accepts must parse back to the same fields and
//     re-encode to the same bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../fuzz_check.h"
#include "vidforge/transcoder/rtp_packet.h"

namespace {

using vf::transcoder::RtpExtension;
using vf::transcoder::RtpHeader;
using vf::transcoder::RtpPacket;
using Bytes = std::vector<uint8_t>;

Bytes toBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

void checkSameFields(const RtpPacket& p, const RtpPacket& q) {
  RtpHeader a = p.Header(), b = q.Header();
  CHECK(a.Version == b.Version && a.Padding == b.Padding && a.Extension == b.Extension);
  CHECK(a.Marker == b.Marker && a.PayloadType == b.PayloadType);
  CHECK(a.SequenceNumber == b.SequenceNumber && a.Timestamp == b.Timestamp && a.SSRC == b.SSRC);
  CHECK(a.CSRC == b.CSRC && a.ExtensionProfile == b.ExtensionProfile);
  CHECK(a.Extensions.size() == b.Extensions.size());
  for (size_t i = 0; i < a.Extensions.size(); ++i) {
    CHECK(a.Extensions[i].id == b.Extensions[i].id);
    CHECK(toBytes(a.Extensions[i].payload) == toBytes(b.Extensions[i].payload));
  }
  CHECK(toBytes(p.Payload()) == toBytes(q.Payload()));
  CHECK(p.PaddingSize() == q.PaddingSize());
}

// An independent statement of the canonical form of a parsable datagram.
bool isCanonical(std::span<const uint8_t> d) {
  size_t off = 12 + 4 * size_t{d[0] & 0x0Fu};
  if (d[0] & 0x10) {
    uint16_t profile = static_cast<uint16_t>(d[off] << 8 | d[off + 1]);
    size_t len = 4 * size_t{static_cast<uint16_t>(d[off + 2] << 8 | d[off + 3])};
    auto block = d.subspan(off + 4, len);
    bool oneByte = profile == 0xBEDE;
    bool twoByte = (profile & 0xFFF0) == 0x1000;
    if (oneByte || twoByte) {
      size_t i = 0;
      while (i < block.size() && block[i] != 0) {
        if (oneByte) {
          if ((block[i] >> 4) == 0 || (block[i] >> 4) == 15) return false;
          i += 1 + (block[i] & 0x0F) + 1;
        } else {
          i += 2 + block[i + 1];
        }
      }
      if (block.size() != (i + 3) / 4 * 4) return false;
      for (; i < block.size(); ++i) {
        if (block[i] != 0) return false;
      }
    }
    off += 4 + len;
  }
  if (d[0] & 0x20) {
    for (size_t i = d.size() - d.back(); i + 1 < d.size(); ++i) {
      if (d[i] != 0) return false;
    }
  }
  return true;
}

void fuzzDatagram(std::span<const uint8_t> in) {
  auto p = RtpPacket::Parse(in);
  if (!p.ok()) return;
  CHECK(toBytes((*p)->Bytes()) == toBytes(in));
  auto out = (*p)->Marshal();
  CHECK(out.ok());
  auto q = RtpPacket::Parse(*out);
  CHECK(q.ok());
  checkSameFields(**p, **q);
  auto again = (*q)->Marshal();
  CHECK(again.ok() && *again == *out);
  // The fixed header and the CSRC list are copied as they are.
  size_t fixed = 12 + 4 * (*p)->CSRCCount();
  CHECK(out->size() >= fixed && std::equal(in.begin(), in.begin() + fixed, out->begin()));
  CHECK(isCanonical(in) == (*out == toBytes(in)));
}

void fuzzRecipe(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  RtpHeader h;
  h.Version = fdp.ConsumeIntegralInRange<uint8_t>(0, 4);
  h.Padding = fdp.ConsumeBool();
  h.Extension = fdp.ConsumeBool();
  h.Marker = fdp.ConsumeBool();
  h.PayloadType = fdp.ConsumeIntegralInRange<uint8_t>(0, 128);
  h.SequenceNumber = fdp.ConsumeIntegral<uint16_t>();
  h.Timestamp = fdp.ConsumeIntegral<uint32_t>();
  h.SSRC = fdp.ConsumeIntegral<uint32_t>();
  h.CSRC.resize(fdp.ConsumeIntegralInRange<size_t>(0, 16));
  for (auto& c : h.CSRC) c = fdp.ConsumeIntegral<uint32_t>();
  switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      h.ExtensionProfile = 0xBEDE;
      break;
    case 1:
      h.ExtensionProfile = 0x1000 | fdp.ConsumeIntegralInRange<uint16_t>(0, 15);
      break;
    default:
      h.ExtensionProfile = fdp.ConsumeIntegral<uint16_t>();
      break;
  }
  std::vector<Bytes> elements(fdp.ConsumeIntegralInRange<size_t>(0, 4));
  for (auto& e : elements) {
    uint8_t id = fdp.ConsumeIntegral<uint8_t>();
    e = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, 260));
    h.Extensions.push_back({id, {}});
  }
  for (size_t i = 0; i < elements.size(); ++i) h.Extensions[i].payload = elements[i];
  uint8_t padding = fdp.ConsumeIntegral<uint8_t>();
  Bytes payload = fdp.ConsumeRemainingBytes<uint8_t>();

  auto encodedSize = vf::transcoder::RtpMarshalSize(h, payload.size(), padding);
  auto bytes = vf::transcoder::MarshalRtp(h, payload, padding);
  CHECK(encodedSize.ok() == bytes.ok());
  if (!bytes.ok()) return;
  CHECK(*encodedSize == bytes->size());
  auto p = RtpPacket::Parse(*bytes);
  CHECK(p.ok());
  RtpHeader g = (*p)->Header();
  CHECK(g.Version == h.Version && g.Padding == h.Padding && g.Extension == h.Extension);
  CHECK(g.Marker == h.Marker && g.PayloadType == h.PayloadType);
  CHECK(g.SequenceNumber == h.SequenceNumber && g.Timestamp == h.Timestamp && g.SSRC == h.SSRC);
  CHECK(g.CSRC == h.CSRC);
  if (h.Extension) {
    CHECK(g.ExtensionProfile == h.ExtensionProfile);
    // An opaque profile's empty element encodes as an empty block, which
    // holds no element.
    bool emptyOpaque = h.Extensions.size() == 1 && h.Extensions[0].payload.empty() &&
                       h.ExtensionProfile != 0xBEDE && (h.ExtensionProfile & 0xFFF0) != 0x1000;
    CHECK(g.Extensions.size() == (emptyOpaque ? 0 : h.Extensions.size()));
    for (size_t i = 0; i < g.Extensions.size(); ++i) {
      CHECK(toBytes(g.Extensions[i].payload) == toBytes(h.Extensions[i].payload));
      bool opaque = h.ExtensionProfile != 0xBEDE && (h.ExtensionProfile & 0xFFF0) != 0x1000;
      CHECK(opaque ? g.Extensions[i].id == 0 : g.Extensions[i].id == h.Extensions[i].id);
    }
  }
  CHECK(toBytes((*p)->Payload()) == payload);
  CHECK((*p)->PaddingSize() == padding);
  auto again = (*p)->Marshal();
  CHECK(again.ok() && *again == *bytes);
  CHECK(isCanonical(*bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzDatagram(std::span<const uint8_t>(data, size));
  fuzzRecipe(data, size);
  return 0;
}
