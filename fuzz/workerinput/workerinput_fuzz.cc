// Fuzzes the worker's input path with structure-aware RTP streams. Each input
// picks an input codec and a pipeline profile and describes a short stream:
// frames cut into the units of the codec's RTP payload format (H.264 single
// NAL units, STAP-A and FU-A; H.265 single units, aggregation and
// fragmentation units; the VP8 and VP9 payload descriptors; H.263 modes A, B
// and C; the H.263+ header with P, V and PLEN), real picture headers with
// fuzzed bodies, padding-only packets and packets with payload and padding,
// header extensions and CSRC lists, and on the way losses, duplicates, short
// reorderings and sequence jumps. Every datagram takes the relay's step (it
// is parsed, and the SequenceRewriter leaves it out or renumbers it) and the
// rest are pushed through the depayloader and decoder of the worker's own
// pipeline text, with the worker's picture gate in front of the decoder and
// decode errors tolerated as the worker does, and the stream is run to its
// end. Checked on every input:
//  - nothing crashes or aborts, and no sanitizer reports (the plug-ins are
//    not instrumented, but a wild access still ends in a crash);
//  - the pipeline reaches the end of the stream, or ends on an error message
//    (a malformed unit the worker would skip), within libFuzzer's time-out;
//  - every generated packet is valid RTP that the relay parses.
//
// Two environment variables help with a finding: VF_FUZZ_CODEC=H264 (or
// another input codec's name) fuzzes that codec alone, and VF_FUZZ_DUMP=1
// prints every datagram that reaches the pipeline.
//
// Built with -DVF_FUZZ_WORKERINPUT_NO_REWRITER=ON, the relay step is left
// out and packets reach the depayloader as the sender sent them; that shows
// what the renumbering keeps from the worker, and is never used in the test
// stage.
#include <fuzzer/FuzzedDataProvider.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../fuzz_check.h"
#include "configs/gstconfig.h"
#include "pipeworker/gstreamer/picture_gate.h"
#include "vidforge/transcoder/rtp_packet.h"
#include "vidforge/transcoder/sequence_rewriter.h"
#include "vidforge/vidforge.pb.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vf::gstreamer::GateCaps;
using vf::gstreamer::GateVerdict;
using vf::gstreamer::PictureBound;
using vf::gstreamer::PictureGate;

// Bounds of one input, so that an execution stays in the tens of
// milliseconds: packets sent, payload bytes of one packet and of the stream.
constexpr size_t kMaxPackets = 48;
constexpr size_t kMaxPayload = 1200;
constexpr size_t kMaxStreamBytes = 16 * 1024;
constexpr uint8_t kPayloadType = 96;
// The gate's bound (MAX_INPUT_PIXELS): smaller than the default, so that no
// input makes a decoder allocate and clear pictures of many megapixels,
// which would slow every execution down without reaching other code.
constexpr PictureBound kBound{.maxPixels = 640 * 480, .maxSide = 1024};

// The input codecs the worker takes (H264HP is an output codec only).
constexpr vidforge::Codecs kInputs[] = {vidforge::H263, vidforge::H264,  vidforge::H265,
                                        vidforge::VP8,  vidforge::H263P, vidforge::VP9};

// The part of the worker's pipeline text that the input runs through.
struct InputHalf {
  std::string caps;         // the UDP source's caps
  std::string depayDecode;  // "<depayloader> name=rtpdepay ... ! <decoder> name=decoder ..."
};

std::string between(const std::string& text, std::string_view from, std::string_view to) {
  const size_t a = text.find(from);
  CHECK(a != std::string::npos);
  const size_t b = text.find(to, a + from.size());
  CHECK(b != std::string::npos);
  return text.substr(a + from.size(), b - a - from.size());
}

// Cut from the text the service hands the worker, so that the fuzzer follows
// any change of elements, names or options there.
InputHalf inputHalfOf(vidforge::Codecs codec, vf::configs::MediaProfile profile) {
  vidforge::Quality quality;
  quality.set_width(320);
  quality.set_height(240);
  quality.set_bitratekbitsec(500);
  quality.set_framerate(25);
  const std::string text = vf::configs::BuildGstCommand(quality, codec, vidforge::VP8, 40000, 40002,
                                                        100, 1, 90000, false, "127.0.0.1", profile);
  return {between(text, "caps=", " ! rtpbin."), between(text, "rtpbin. rtpbin. ! ", " ! queue")};
}

// ---- writing codec payloads -------------------------------------------------

class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0) out_.push_back(0);
      if ((value >> i) & 1) out_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
      ++used_;
    }
  }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
  size_t used_ = 0;
};

void append(Bytes& to, std::span<const uint8_t> from) {
  to.insert(to.end(), from.begin(), from.end());
}

// A body of fuzzed bytes, short on the whole.
Bytes body(FuzzedDataProvider& in, size_t max = 96) {
  return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, max));
}

// A small picture size, now and then any 16-bit one (for the gate).
std::pair<uint32_t, uint32_t> pictureSize(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
    return {in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint16_t>()};
  }
  return {in.ConsumeIntegralInRange<uint32_t>(1, 64), in.ConsumeIntegralInRange<uint32_t>(1, 64)};
}

// Writes a ue(v) Exp-Golomb number.
void putUe(BitWriter& w, uint32_t v) {
  const uint32_t x = v + 1;
  int len = 0;
  while ((x >> len) > 1) ++len;
  w.Put(0, len);
  w.Put(x, len + 1);
}

// An H.264 NAL unit: a sequence or picture parameter set that starts as a
// real one, a slice, or anything, each with a fuzzed tail.
Bytes h264Nal(FuzzedDataProvider& in) {
  Bytes nal;
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: {  // SPS: baseline or high, level 3, a small picture
      const bool high = in.ConsumeBool();
      BitWriter w;
      w.Put(0x67, 8);
      w.Put(high ? 100 : 66, 8);
      w.Put(0, 8);
      w.Put(30, 8);
      putUe(w, 0);  // seq_parameter_set_id
      if (high) {
        putUe(w, 1);  // chroma 4:2:0
        putUe(w, 0);
        putUe(w, 0);
        w.Put(0, 2);
      }
      putUe(w, 0);  // log2_max_frame_num_minus4
      putUe(w, 2);  // pic_order_cnt_type
      putUe(w, 1);  // max_num_ref_frames
      w.Put(0, 1);
      const auto [width, height] = pictureSize(in);
      putUe(w, (width + 15) / 16 - 1);
      putUe(w, (height + 15) / 16 - 1);
      w.Put(1, 1);  // frame_mbs_only_flag
      w.Put(1, 1);
      w.Put(0, 1);  // no cropping
      w.Put(0, 1);  // no VUI
      w.Put(1, 1);  // stop bit
      nal = w.Take();
      if (in.ConsumeBool()) append(nal, body(in, 8));
      return nal;
    }
    case 1:
      nal = {0x68, 0xce, 0x38, 0x80};  // PPS
      break;
    case 2:
      nal = {0x65, 0x88, 0x84};  // IDR slice
      break;
    case 3:
      nal = {0x41, 0x9a};  // non-IDR slice
      break;
    case 4:
      nal = {in.ConsumeIntegral<uint8_t>()};
      break;
    default:
      nal = {static_cast<uint8_t>(0x60 | in.ConsumeIntegralInRange<uint8_t>(1, 12))};
      break;
  }
  append(nal, body(in));
  return nal;
}

// An H.265 NAL unit: VPS, SPS, PPS, IDR or trailing slice headers, or any
// two-byte header, with a fuzzed body.
Bytes h265Nal(FuzzedDataProvider& in) {
  static constexpr uint8_t kTypes[] = {32, 33, 34, 19, 20, 1, 0, 39};
  Bytes nal;
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    nal = {in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>()};
  } else {
    const uint8_t type = in.PickValueInArray(kTypes);
    nal = {static_cast<uint8_t>(type << 1), 0x01};
    if (type == 33) {  // SPS: vps id 0, one sub-layer, then a fuzzed rest
      append(nal, Bytes{0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03,
                        0x00, 0x00, 0x03, 0x00, 0x5d, 0xa0});
    }
  }
  append(nal, body(in));
  return nal;
}

// Cuts a unit into `parts` pieces (the first and last may be empty).
std::vector<Bytes> cut(FuzzedDataProvider& in, std::span<const uint8_t> data, size_t parts) {
  std::vector<Bytes> out;
  size_t at = 0;
  for (size_t i = 0; i + 1 < parts; ++i) {
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, data.size() - at);
    out.emplace_back(data.begin() + at, data.begin() + at + n);
    at += n;
  }
  out.emplace_back(data.begin() + at, data.end());
  return out;
}

// One frame of H.264 as RTP payloads: single NAL units, STAP-A, or FU-A.
std::vector<Bytes> h264Frame(FuzzedDataProvider& in) {
  std::vector<Bytes> payloads;
  const int units = in.ConsumeIntegralInRange<int>(1, 3);
  for (int u = 0; u < units; ++u) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        payloads.push_back(h264Nal(in));
        break;
      case 1: {  // STAP-A, sizes right or now and then wrong
        Bytes stap = {static_cast<uint8_t>(0x18 | (in.ConsumeBool() ? 0x60 : 0))};
        const int n = in.ConsumeIntegralInRange<int>(1, 3);
        for (int i = 0; i < n; ++i) {
          const Bytes nal = h264Nal(in);
          uint16_t size = static_cast<uint16_t>(nal.size());
          if (in.ConsumeIntegralInRange<int>(0, 7) == 0) size = in.ConsumeIntegral<uint16_t>();
          stap.push_back(static_cast<uint8_t>(size >> 8));
          stap.push_back(static_cast<uint8_t>(size));
          append(stap, nal);
        }
        payloads.push_back(std::move(stap));
        break;
      }
      default: {  // FU-A: start, middles, end; the flags now and then wrong
        const Bytes nal = h264Nal(in);
        const size_t parts = in.ConsumeIntegralInRange<size_t>(1, 4);
        const std::vector<Bytes> pieces = cut(in, std::span(nal).subspan(1), parts);
        for (size_t i = 0; i < pieces.size(); ++i) {
          uint8_t fu = nal[0] & 0x1F;
          if (i == 0) fu |= 0x80;
          if (i + 1 == pieces.size()) fu |= 0x40;
          if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
            fu ^= in.ConsumeIntegral<uint8_t>() & 0xE0;
          Bytes p = {static_cast<uint8_t>((nal[0] & 0xE0) | 28), fu};
          append(p, pieces[i]);
          payloads.push_back(std::move(p));
        }
        break;
      }
    }
  }
  return payloads;
}

// One frame of H.265 as RTP payloads: single units, AP, or FU.
std::vector<Bytes> h265Frame(FuzzedDataProvider& in) {
  std::vector<Bytes> payloads;
  const int units = in.ConsumeIntegralInRange<int>(1, 3);
  for (int u = 0; u < units; ++u) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        payloads.push_back(h265Nal(in));
        break;
      case 1: {  // AP
        Bytes ap = {48 << 1, 0x01};
        const int n = in.ConsumeIntegralInRange<int>(1, 3);
        for (int i = 0; i < n; ++i) {
          const Bytes nal = h265Nal(in);
          uint16_t size = static_cast<uint16_t>(nal.size());
          if (in.ConsumeIntegralInRange<int>(0, 7) == 0) size = in.ConsumeIntegral<uint16_t>();
          ap.push_back(static_cast<uint8_t>(size >> 8));
          ap.push_back(static_cast<uint8_t>(size));
          append(ap, nal);
        }
        payloads.push_back(std::move(ap));
        break;
      }
      default: {  // FU
        const Bytes nal = h265Nal(in);
        const uint8_t type = (nal[0] >> 1) & 0x3F;
        const size_t parts = in.ConsumeIntegralInRange<size_t>(1, 4);
        const std::vector<Bytes> pieces = cut(in, std::span(nal).subspan(2), parts);
        for (size_t i = 0; i < pieces.size(); ++i) {
          uint8_t fu = type;
          if (i == 0) fu |= 0x80;
          if (i + 1 == pieces.size()) fu |= 0x40;
          if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
            fu ^= in.ConsumeIntegral<uint8_t>() & 0xC0;
          Bytes p = {static_cast<uint8_t>((nal[0] & 0x81) | (49 << 1)), nal[1], fu};
          append(p, pieces[i]);
          payloads.push_back(std::move(p));
        }
        break;
      }
    }
  }
  return payloads;
}

// A VP8 frame: a key frame's tag, start code and size, or an inter frame's
// tag, then a fuzzed body.
Bytes vp8Bitstream(FuzzedDataProvider& in) {
  const bool key = in.ConsumeBool();
  Bytes out = body(in);
  const uint32_t firstPart = in.ConsumeIntegralInRange<uint32_t>(0, 1 + out.size());
  const uint32_t tag = (key ? 0 : 1) | (in.ConsumeIntegralInRange<uint32_t>(0, 3) << 1) |
                       (in.ConsumeBool() ? 0x10 : 0) | (firstPart << 5);
  Bytes head = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                static_cast<uint8_t>(tag >> 16)};
  if (key) {
    const auto [w, h] = pictureSize(in);
    append(head, Bytes{0x9d, 0x01, 0x2a, static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                       static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)});
  }
  append(head, out);
  return head;
}

// The VP8 payload descriptor: X, N, S, PartID and the extension fields I
// (7 or 15-bit picture id), L, T and K.
Bytes vp8Descriptor(FuzzedDataProvider& in, bool start, uint16_t pictureId) {
  const bool x = in.ConsumeBool();
  Bytes d = {static_cast<uint8_t>((x ? 0x80 : 0) | (in.ConsumeBool() ? 0x20 : 0) |
                                  (start ? 0x10 : 0) | in.ConsumeIntegralInRange<uint8_t>(0, 8))};
  if (!x) return d;
  const uint8_t flags = in.ConsumeIntegral<uint8_t>() & 0xF0;
  d.push_back(flags);
  if (flags & 0x80) {
    if (in.ConsumeBool()) {
      d.push_back(static_cast<uint8_t>(0x80 | ((pictureId >> 8) & 0x7F)));
      d.push_back(static_cast<uint8_t>(pictureId));
    } else {
      d.push_back(pictureId & 0x7F);
    }
  }
  if (flags & 0x40) d.push_back(in.ConsumeIntegral<uint8_t>());
  if (flags & 0x30) d.push_back(in.ConsumeIntegral<uint8_t>());
  return d;
}

// A VP9 frame: a key frame's uncompressed header (profile 0, a small size),
// or an inter frame's first bits, then a fuzzed body.
Bytes vp9Bitstream(FuzzedDataProvider& in) {
  BitWriter w;
  w.Put(2, 2);  // frame marker
  w.Put(in.ConsumeIntegralInRange<uint32_t>(0, 3), 2);
  w.Put(0, 1);  // not show_existing_frame
  const bool key = in.ConsumeBool();
  w.Put(key ? 0 : 1, 1);
  w.Put(1, 1);  // show_frame
  w.Put(in.ConsumeBool(), 1);
  if (key) {
    w.Put(0x498342, 24);
    w.Put(in.ConsumeIntegralInRange<uint32_t>(0, 7), 3);  // color space
    w.Put(0, 1);
    const auto [width, height] = pictureSize(in);
    w.Put(width - 1, 16);
    w.Put(height - 1, 16);
    w.Put(0, 1);
  }
  Bytes out = w.Take();
  append(out, body(in));
  return out;
}

// The VP9 payload descriptor: I, P, L, F, B, E, V with the picture id, layer
// indices, reference differences and a scalability structure.
Bytes vp9Descriptor(FuzzedDataProvider& in, bool begin, bool end, uint16_t pictureId) {
  uint8_t flags = in.ConsumeIntegral<uint8_t>() & 0xE2;  // I, P, L and V
  if (in.ConsumeBool()) flags |= 0x10;                   // F
  if (begin) flags |= 0x08;
  if (end) flags |= 0x04;
  Bytes d = {flags};
  if (flags & 0x80) {
    if (in.ConsumeBool()) {
      d.push_back(static_cast<uint8_t>(0x80 | ((pictureId >> 8) & 0x7F)));
      d.push_back(static_cast<uint8_t>(pictureId));
    } else {
      d.push_back(pictureId & 0x7F);
    }
  }
  if (flags & 0x20) {
    d.push_back(in.ConsumeIntegral<uint8_t>());
    if (!(flags & 0x10)) d.push_back(in.ConsumeIntegral<uint8_t>());
  }
  if ((flags & 0x10) && (flags & 0x40)) {
    const int n = in.ConsumeIntegralInRange<int>(1, 3);
    for (int i = 0; i < n; ++i) {
      d.push_back(static_cast<uint8_t>((in.ConsumeIntegral<uint8_t>() & 0xFE) | (i + 1 < n)));
    }
  }
  if (flags & 0x02) {  // scalability structure
    const uint8_t layers = in.ConsumeIntegralInRange<uint8_t>(0, 2);
    const bool y = in.ConsumeBool();
    const bool g = in.ConsumeBool();
    d.push_back(static_cast<uint8_t>((layers << 5) | (y ? 0x10 : 0) | (g ? 0x08 : 0)));
    if (y) {
      for (int i = 0; i <= layers; ++i) {
        const auto [w, h] = pictureSize(in);
        append(d, Bytes{static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w),
                        static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)});
      }
    }
    if (g) {
      const uint8_t groups = in.ConsumeIntegralInRange<uint8_t>(0, 3);
      d.push_back(groups);
      for (int i = 0; i < groups; ++i) {
        const uint8_t refs = in.ConsumeIntegralInRange<uint8_t>(0, 3);
        d.push_back(static_cast<uint8_t>((in.ConsumeIntegral<uint8_t>() & 0xF0) | (refs << 2)));
        for (int r = 0; r < refs; ++r) d.push_back(in.ConsumeIntegral<uint8_t>());
      }
    }
  }
  return d;
}

// An H.263 picture: the picture start code, TR and PTYPE with a standard
// source format (or the extended one, PLUSPTYPE), PQUANT, then a fuzzed body.
Bytes h263Bitstream(FuzzedDataProvider& in) {
  BitWriter w;
  w.Put(0x20, 22);  // PSC
  w.Put(in.ConsumeIntegral<uint8_t>(), 8);
  w.Put(2, 2);
  w.Put(0, 3);
  w.Put(in.ConsumeIntegralInRange<uint32_t>(1, in.ConsumeIntegralInRange<int>(0, 7) ? 2 : 7), 3);
  w.Put(in.ConsumeIntegralInRange<uint32_t>(0, 31), 5);  // coding type, UMV, SAC, AP, PB
  w.Put(in.ConsumeIntegralInRange<uint32_t>(1, 31), 5);  // PQUANT
  w.Put(0, 2);                                           // CPM, PEI
  Bytes out = w.Take();
  append(out, body(in, 160));
  return out;
}

// One H.263 picture in RFC 2190 packets: mode A, B or C headers with SBIT and
// EBIT (and the rest of each header fuzzed).
std::vector<Bytes> h263Frame(FuzzedDataProvider& in) {
  const Bytes stream = h263Bitstream(in);
  std::vector<Bytes> payloads;
  for (const Bytes& piece : cut(in, stream, in.ConsumeIntegralInRange<size_t>(1, 4))) {
    const int mode = in.ConsumeIntegralInRange<int>(0, 2);  // A, B, C
    const size_t size = mode == 0 ? 4 : mode == 1 ? 8 : 12;
    Bytes p = in.ConsumeBytes<uint8_t>(size);
    p.resize(size);
    p[0] = static_cast<uint8_t>((mode == 0 ? 0 : 0x80) | (mode == 2 ? 0x40 : 0) |
                                (in.ConsumeIntegralInRange<int>(0, 3) ? 0 : p[0] & 0x3F));
    append(p, piece);
    payloads.push_back(std::move(p));
  }
  return payloads;
}

// One H.263+ picture in RFC 4629 packets: the first with P set and the start
// code's zero bytes left out, the others continuing it; V and PLEN now and
// then.
std::vector<Bytes> h263pFrame(FuzzedDataProvider& in) {
  const Bytes stream = h263Bitstream(in);
  std::vector<Bytes> payloads;
  const std::vector<Bytes> pieces =
      cut(in, std::span(stream).subspan(2), in.ConsumeIntegralInRange<size_t>(1, 4));
  for (size_t i = 0; i < pieces.size(); ++i) {
    bool p = i == 0;
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) p = !p;
    const bool v = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    const uint8_t plen =
        in.ConsumeIntegralInRange<int>(0, 3) == 0 ? in.ConsumeIntegralInRange<uint8_t>(0, 63) : 0;
    const uint16_t head = static_cast<uint16_t>((p ? 0x0400 : 0) | (v ? 0x0200 : 0) | (plen << 3) |
                                                in.ConsumeIntegralInRange<int>(0, 7));
    Bytes out = {static_cast<uint8_t>(head >> 8), static_cast<uint8_t>(head)};
    if (v) out.push_back(in.ConsumeIntegral<uint8_t>());
    Bytes extra = in.ConsumeBytes<uint8_t>(plen);
    extra.resize(plen);
    append(out, extra);
    append(out, pieces[i]);
    payloads.push_back(std::move(out));
  }
  return payloads;
}

// One frame of the codec as RTP payloads.
std::vector<Bytes> frame(FuzzedDataProvider& in, vidforge::Codecs codec, uint16_t pictureId) {
  switch (codec) {
    case vidforge::H264:
      return h264Frame(in);
    case vidforge::H265:
      return h265Frame(in);
    case vidforge::H263:
      return h263Frame(in);
    case vidforge::H263P:
      return h263pFrame(in);
    case vidforge::VP8: {
      const Bytes stream = vp8Bitstream(in);
      const std::vector<Bytes> pieces = cut(in, stream, in.ConsumeIntegralInRange<size_t>(1, 4));
      std::vector<Bytes> payloads;
      for (size_t i = 0; i < pieces.size(); ++i) {
        Bytes p = vp8Descriptor(in, i == 0, pictureId);
        append(p, pieces[i]);
        payloads.push_back(std::move(p));
      }
      return payloads;
    }
    default: {  // VP9
      const Bytes stream = vp9Bitstream(in);
      const std::vector<Bytes> pieces = cut(in, stream, in.ConsumeIntegralInRange<size_t>(1, 4));
      std::vector<Bytes> payloads;
      for (size_t i = 0; i < pieces.size(); ++i) {
        Bytes p = vp9Descriptor(in, i == 0, i + 1 == pieces.size(), pictureId);
        append(p, pieces[i]);
        payloads.push_back(std::move(p));
      }
      return payloads;
    }
  }
}

// ---- the RTP stream -----------------------------------------------------------

// The sender's state: numbers, timestamps and the header extras it adds.
struct Sender {
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
};

// An RTP datagram around `payload` (which may be empty) with the sender's
// next sequence number; padding, CSRC and header extensions as the input
// says.
Bytes packet(FuzzedDataProvider& in, Sender& s, std::span<const uint8_t> payload, bool marker,
             uint8_t padding) {
  vf::transcoder::RtpHeader h;
  h.Marker = marker;
  h.PayloadType = kPayloadType;
  h.SequenceNumber = s.seq++;
  h.Timestamp = s.ts;
  h.SSRC = s.ssrc;
  h.Padding = padding > 0;
  const uint8_t extras = in.ConsumeIntegral<uint8_t>();
  if ((extras & 0x07) == 0) {
    for (int i = extras >> 4; i > 0; --i) h.CSRC.push_back(in.ConsumeIntegral<uint32_t>());
  }
  std::vector<Bytes> elements;  // kept alive for MarshalRtp
  if ((extras & 0x18) == 0x18) {
    h.Extension = true;
    const int kind = in.ConsumeIntegralInRange<int>(0, 2);
    const int n = kind == 2 ? 1 : in.ConsumeIntegralInRange<int>(0, 3);
    h.ExtensionProfile = kind == 0   ? vf::transcoder::kOneByteExtensionProfile
                         : kind == 1 ? vf::transcoder::kTwoByteExtensionProfile
                                     : in.ConsumeIntegral<uint16_t>();
    if (kind == 2 && (h.ExtensionProfile == vf::transcoder::kOneByteExtensionProfile ||
                      (h.ExtensionProfile & vf::transcoder::kTwoByteExtensionProfileMask) ==
                          vf::transcoder::kTwoByteExtensionProfile)) {
      h.ExtensionProfile = 0xABAC;
    }
    for (int i = 0; i < n; ++i) {
      const size_t len = kind == 0   ? in.ConsumeIntegralInRange<size_t>(1, 16)
                         : kind == 1 ? in.ConsumeIntegralInRange<size_t>(0, 20)
                                     : 4 * in.ConsumeIntegralInRange<size_t>(0, 4);
      Bytes e = in.ConsumeBytes<uint8_t>(len);
      e.resize(len);
      elements.push_back(std::move(e));
      const uint8_t id = kind == 0 ? in.ConsumeIntegralInRange<uint8_t>(1, 14)
                                   : in.ConsumeIntegralInRange<uint8_t>(1, 255);
      h.Extensions.push_back({.id = kind == 2 ? uint8_t{0} : id, .payload = elements.back()});
    }
  }
  auto bytes = vf::transcoder::MarshalRtp(h, payload, padding);
  CHECK(bytes.ok());
  CHECK(vf::transcoder::RtpPacket::Parse(*bytes).ok());
  return std::move(*bytes);
}

// The datagrams one input describes, in the order they arrive.
std::vector<Bytes> stream(FuzzedDataProvider& in, vidforge::Codecs codec) {
  Sender s{in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint32_t>(),
           in.ConsumeIntegral<uint32_t>()};
  std::vector<Bytes> sent;  // in the sender's order
  size_t bytes = 0;
  uint16_t pictureId = in.ConsumeIntegral<uint16_t>();
  auto padding = [&] { return in.ConsumeIntegralInRange<uint8_t>(1, 255); };
  while (sent.size() < kMaxPackets && bytes < kMaxStreamBytes && in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
      case 0:  // a padding-only packet, as senders probe bandwidth
        sent.push_back(packet(in, s, {}, in.ConsumeBool(), padding()));
        break;
      case 1:  // a datagram as the input gives it, RTP or not
        sent.push_back(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64)));
        break;
      case 2:  // the sender starts a new run of numbers
        s.seq = static_cast<uint16_t>(s.seq + in.ConsumeIntegral<uint16_t>());
        break;
      default: {
        std::vector<Bytes> payloads = frame(in, codec, pictureId++);
        for (size_t i = 0; i < payloads.size() && sent.size() < kMaxPackets; ++i) {
          // Now and then a padding-only packet inside the frame.
          if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
            sent.push_back(packet(in, s, {}, false, padding()));
          }
          Bytes& p = payloads[i];
          if (p.size() > kMaxPayload) p.resize(kMaxPayload);
          const uint8_t pad = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? padding() : 0;
          sent.push_back(packet(in, s, p, i + 1 == payloads.size(), pad));
          bytes += sent.back().size();
        }
        s.ts += in.ConsumeIntegralInRange<int>(0, 7) ? 3000 : in.ConsumeIntegral<uint32_t>();
        break;
      }
    }
  }
  // The network: losses, duplicates and reorderings by up to three places.
  std::vector<Bytes> arrived;
  for (size_t i = 0; i < sent.size(); ++i) {
    const uint8_t fate = in.ConsumeIntegral<uint8_t>();
    if (fate < 200) {
      arrived.push_back(sent[i]);
    } else if (fate < 215) {
      // lost
    } else if (fate < 230) {
      arrived.push_back(sent[i]);
      arrived.push_back(sent[i]);
    } else {
      arrived.push_back(sent[i]);
      const size_t back = std::min<size_t>(1 + fate % 3, arrived.size() - 1);
      std::rotate(arrived.end() - 1 - static_cast<std::ptrdiff_t>(back), arrived.end() - 1,
                  arrived.end());
    }
  }
  return arrived;
}

// The relay's step for one datagram (RtpRetranslator::admit): a datagram that
// is no RTP packet goes on as it came; a packet goes on under the number the
// rewriter maps it to, or not at all.
std::optional<Bytes> relay(vf::transcoder::SequenceRewriter& rewriter, Bytes datagram) {
#ifdef VF_FUZZ_NO_REWRITER
  (void)rewriter;
  return datagram;
#else
  auto parsed = vf::transcoder::RtpPacket::Parse(datagram);
  if (!parsed.ok()) return datagram;
  const vf::transcoder::RtpPacket& p = **parsed;
  const auto mapped = rewriter.Map(p.SSRC(), p.SequenceNumber(), p.Payload().empty());
  if (!mapped) return std::nullopt;
  datagram[2] = static_cast<uint8_t>(*mapped >> 8);
  datagram[3] = static_cast<uint8_t>(*mapped);
  return datagram;
#endif
}

// The codec VF_FUZZ_CODEC names, if any.
std::optional<vidforge::Codecs> onlyCodec;
bool dump = false;

// Prints one datagram as the pipeline gets it: sequence number, marker,
// timestamp, padding bit and the bytes.
void dumpDatagram(const Bytes& d) {
  if (d.size() >= 12) {
    std::fprintf(stderr, "seq=%u m=%d ts=%u p=%d len=%zu:", (d[2] << 8) | d[3], d[1] >> 7,
                 (static_cast<uint32_t>(d[4]) << 24) | (d[5] << 16) | (d[6] << 8) | d[7],
                 (d[0] >> 5) & 1, d.size());
  } else {
    std::fprintf(stderr, "len=%zu:", d.size());
  }
  for (uint8_t b : d) std::fprintf(stderr, " %02x", b);
  std::fprintf(stderr, "\n");
}

// ---- the worker's pipeline ----------------------------------------------------

// The worker's picture gate on the decoder's sink pad (see the worker's
// pictureProbe): caps and frames over the bound never reach the decoder.
GstPadProbeReturn gateProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* gate = static_cast<PictureGate*>(data);
  const GstPadProbeType type = GST_PAD_PROBE_INFO_TYPE(info);
  if ((type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0) {
    GstEvent* event = gst_pad_probe_info_get_event(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    if (caps == nullptr || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    GateCaps fields{.mediaType = gst_structure_get_name(s)};
    if (const char* format = gst_structure_get_string(s, "stream-format")) {
      fields.streamFormat = format;
    }
    gint width = 0;
    gint height = 0;
    if (gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height)) {
      fields.width = width;
      fields.height = height;
    }
    GstMapInfo map{};
    GstBuffer* codecData = nullptr;
    if (const GValue* v = gst_structure_get_value(s, "codec_data");
        v != nullptr && GST_VALUE_HOLDS_BUFFER(v)) {
      codecData = gst_value_get_buffer(v);
      if (codecData != nullptr && gst_buffer_map(codecData, &map, GST_MAP_READ)) {
        fields.codecData = std::span<const uint8_t>(map.data, map.size);
      } else {
        codecData = nullptr;
      }
    }
    const GateVerdict verdict = gate->OnCaps(fields);
    if (codecData != nullptr) gst_buffer_unmap(codecData, &map);
    if (verdict.pass && !verdict.codecData.empty()) {
      GstCaps* replaced = gst_caps_copy(caps);
      GstBuffer* record = gst_buffer_new_memdup(verdict.codecData.data(), verdict.codecData.size());
      gst_caps_set_simple(replaced, "codec_data", GST_TYPE_BUFFER, record, nullptr);
      gst_buffer_unref(record);
      GstEvent* next = gst_event_new_caps(replaced);
      gst_caps_unref(replaced);
      gst_event_unref(event);
      GST_PAD_PROBE_INFO_DATA(info) = next;
      return GST_PAD_PROBE_OK;
    }
    if (verdict.pass) return GST_PAD_PROBE_OK;
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = nullptr;
    return GST_PAD_PROBE_HANDLED;
  }
  auto pass = [&](GstBuffer* buffer) {
    GstMapInfo map{};
    if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return true;
    const bool ok = gate->OnFrame(std::span<const uint8_t>(map.data, map.size)).pass;
    gst_buffer_unmap(buffer, &map);
    return ok;
  };
  if ((type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    // The depayloaders push lists of whole frames at most rarely: a list
    // passes or is dropped whole here.
    GstBufferList* list = gst_pad_probe_info_get_buffer_list(info);
    if (list == nullptr) return GST_PAD_PROBE_OK;
    for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i) {
      if (!pass(gst_buffer_list_get(list, i))) return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
  }
  return pass(gst_pad_probe_info_get_buffer(info)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// Runs the datagrams through appsrc ! <depayloader> ! <decoder> ! fakesink
// until the end of the stream or an error message.
void run(const InputHalf& half, const std::vector<Bytes>& datagrams) {
  const std::string text = "appsrc name=src format=time caps=" + half.caps + ",payload=(int)" +
                           std::to_string(kPayloadType) + " ! " + half.depayDecode +
                           " ! fakesink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
  if (error != nullptr) {
    std::fprintf(stderr, "pipeline %s: %s\n", text.c_str(), error->message);
    CHECK(error == nullptr);
  }
  CHECK(pipeline != nullptr);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* decoder = gst_bin_get_by_name(GST_BIN(pipeline), "decoder");
  CHECK(src != nullptr && decoder != nullptr);
  // As the worker does once it plays: a decoder skips what it cannot decode.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(decoder), "max-errors") != nullptr) {
    g_object_set(decoder, "max-errors", -1, nullptr);
  }
  PictureGate gate{kBound};
  GstPad* sink = gst_element_get_static_pad(decoder, "sink");
  CHECK(sink != nullptr);
  gst_pad_add_probe(
      sink,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      gateProbe, &gate, nullptr);
  gst_object_unref(sink);
  gst_object_unref(decoder);

  CHECK(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
  GstClockTime pts = 0;
  if (dump) std::fprintf(stderr, "pipeline: %s\n", text.c_str());
  for (const Bytes& d : datagrams) {
    if (dump) dumpDatagram(d);
    // An empty datagram makes an empty buffer (memdup gives none).
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, d.size(), nullptr);
    CHECK(buffer != nullptr);
    gst_buffer_fill(buffer, 0, d.data(), d.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    pts += GST_MSECOND;
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  gst_object_unref(src);

  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg = gst_bus_timed_pop_filtered(
      bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  CHECK(msg != nullptr);
  gst_message_unref(msg);
  gst_object_unref(bus);
  CHECK(gst_element_set_state(pipeline, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE);
  gst_object_unref(pipeline);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The plug-ins come from the registry that scripts/env.sh points
  // GST_REGISTRY at; the first run fills it.
  gst_init(nullptr, nullptr);
  if (const char* name = std::getenv("VF_FUZZ_CODEC")) {
    vidforge::Codecs codec{};
    CHECK(vidforge::Codecs_Parse(name, &codec));
    CHECK(std::find(std::begin(kInputs), std::end(kInputs), codec) != std::end(kInputs));
    onlyCodec = codec;
  }
  dump = std::getenv("VF_FUZZ_DUMP") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  vidforge::Codecs codec = in.PickValueInArray(kInputs);
  if (onlyCodec) codec = *onlyCodec;
  const auto profile = in.ConsumeBool() ? vf::configs::MediaProfile::kRealtime
                                        : vf::configs::MediaProfile::kStandard;
  const InputHalf half = inputHalfOf(codec, profile);
  vf::transcoder::SequenceRewriter rewriter;
  std::vector<Bytes> forwarded;
  for (Bytes& d : stream(in, codec)) {
    if (auto out = relay(rewriter, std::move(d))) forwarded.push_back(std::move(*out));
  }
  run(half, forwarded);
  return 0;
}
