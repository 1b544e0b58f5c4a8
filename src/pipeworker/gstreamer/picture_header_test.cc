/*
 * Builds encoded headers bit by bit and checks what each reader of picture_header.h makes of them.
 * BitWriter and escape produce RBSPs with emulation prevention bytes, and the vp9Frame, h264Sps,
 * h265Sps and h263Picture builders turn a few fields into a whole header. One table of cases runs
 * every reader and compares all five FrameInfo fields, then feeds each proper prefix of every
 * single-picture case to that reader. Further tests cover unescaping inside long exp-Golomb codes,
 * the rebuilt records from FilterAvcConfig and FilterHevcConfig, and the side and pixel limits of
 * PictureBound.
 */
#include "pipeworker/gstreamer/picture_header.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vf::gstreamer {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes bits most significant first, with the exp-Golomb codes of H.264 and
// H.265.
class BitWriter {
 public:
  // At most 64 bits at a time.
  BitWriter& Bits(uint64_t v, int n) {
    // Writes the low n bits of v from bit n-1 down to bit 0; n of 0 writes nothing, which Ue
    // relies on when the value is 0.
    for (int i = n - 1; i >= 0; --i) bit(static_cast<int>((v >> i) & 1));
    return *this;
  }
  BitWriter& Ue(uint64_t v) {
    // x = v + 1, and len becomes the index of x's top bit; len zeros then x in len + 1 bits form
    // the code. Example: v = 3 gives x = 4 and len = 2, so 00 then 100, which BitReader::Ue reads
    // back as (1 << 2) - 1 + 0 = 3.
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Bits(0, len);
    return Bits(x, len + 1);
  }
  // Positive v maps to 2v - 1 and zero or negative v to -2v, the inverse of BitReader::Se: 5
  // becomes 9 (odd, so (9 + 1) / 2 = 5) and -3 becomes 6 (even, so -3).
  BitWriter& Se(int64_t v) { return Ue(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : -2 * v); }
  // Pads with a stop bit and zeros to a whole byte, as an RBSP ends.
  Bytes Done() {
    // The stop bit lies after every field the SPS readers take, so it never changes what they
    // read.
    bit(1);
    while (n_ % 8 != 0) bit(0);
    return out_;
  }
  // Pads with zeros only.
  Bytes Raw() {
    while (n_ % 8 != 0) bit(0);
    // Used for VP9 frames and H.263 pictures, whose headers have no RBSP stop bit.
    return out_;
  }

 private:
  void bit(int b) {
    // A fresh zero byte is started at each multiple of 8 bits; a set bit is then ORed in from the
    // top, so bit 0 of a byte lands on 0x80.
    if (n_ % 8 == 0) out_.push_back(0);
    if (b != 0) out_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  Bytes out_;
  size_t n_ = 0;
};

// Inserts the emulation prevention bytes an encoder writes.
Bytes escape(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // A 03 goes before any byte of 0 to 3 that follows two zeros, and the zero count restarts,
    // just as BitReader::load restarts it after skipping that 03. Example: 00 00 01 becomes 00 00
    // 03 01.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // Each pair of hex digits becomes one byte; an odd trailing digit is dropped and a non-hex
    // pair makes std::stoi throw.
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The four-byte form: readAccessUnit finds 00 00 01 one byte in, so the leading zero sits before
// the first unit and is never read as one.
Bytes startCode(const Bytes& nal) { return concat({{0, 0, 0, 1}, nal}); }
Bytes lengthPrefixed(const Bytes& nal) {
  const auto n = nal.size();
  // A 4-byte big-endian length, the form the nalLengthSize 4 cases expect.
  return concat({{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, nal});
}

// ---- crafted headers ----

Bytes vp8Key(uint32_t w, uint32_t h) {
  // The first byte has its low bit clear, so ReadVp8Frame takes a key frame; bytes 3 to 5 are the
  // three it checks, then width and height little-endian. Only the low 14 bits of each count, so
  // the scale-bit case still reads 640x480.
  return {
      0x50, 0x2a, 0x00, 0x9d, 0x01, 0x2a, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
      0x00, 0x00};
}

// The defaults describe a profile 0 key frame of 640x360 that is shown.
struct Vp9 {
  int profile = 0;
  bool key = true;
  bool show = true;
  bool intraOnly = false;
  bool errorResilient = false;
  bool foundRef = false;
  bool showExisting = false;
  uint32_t w = 640, h = 360;
};

Bytes vp9Frame(const Vp9& f) {
  BitWriter b;
  // Frame marker 2 in two bits, then the profile's low bit before its high bit, the order
  // readVp9One rebuilds it in.
  b.Bits(2, 2).Bits(f.profile & 1, 1).Bits(f.profile >> 1, 1);
  if (f.profile == 3) b.Bits(0, 1);
  b.Bits(f.showExisting ? 1 : 0, 1);
  // Only the 3-bit frame index follows, and no size, so the reader returns an empty FrameInfo.
  if (f.showExisting) return b.Bits(0, 3).Raw();
  // The frame type bit is 0 for a key frame, so key is written inverted.
  b.Bits(f.key ? 0 : 1, 1).Bits(f.show ? 1 : 0, 1).Bits(f.errorResilient ? 1 : 0, 1);
  auto colorConfig = [&] {
    if (f.profile >= 2) b.Bits(0, 1);
    // Colour space 2 is not the RGB value 7, so readVp9ColorConfig reads the colour range bit and,
    // for profiles 1 and 3, the three subsampling bits.
    b.Bits(2, 3).Bits(0, 1);  // a YUV colour space, studio range
    if (f.profile == 1 || f.profile == 3) b.Bits(0, 3);
  };
  bool size = true;
  if (f.key) {
    b.Bits(0x498342, 24);
    colorConfig();
  } else {
    // intra_only is present only for hidden frames, matching the reader, which reads it only when
    // show_frame is 0.
    if (!f.show) b.Bits(f.intraOnly ? 1 : 0, 1);
    if (!f.errorResilient) b.Bits(0, 2);
    if (f.intraOnly) {
      b.Bits(0x498342, 24);
      if (f.profile > 0) colorConfig();
      b.Bits(0xff, 8);
    } else {
      // Refresh flags, then 12 bits of reference indices and sign biases. With foundRef a single
      // set bit ends the reader's found_ref loop and no size follows; otherwise three clear bits
      // let the size come next.
      b.Bits(0x01, 8).Bits(0, 12);
      if (f.foundRef) {
        b.Bits(1, 1);
        size = false;
      } else {
        b.Bits(0, 3);
      }
    }
  }
  // Both sizes are stored minus one in 16 bits: 16383 is written as 16382, and 65536 as 65535, the
  // largest value the field holds.
  if (size) b.Bits(f.w - 1, 16).Bits(f.h - 1, 16);
  b.Bits(0, 1);  // render_and_frame_size_different
  Bytes out = b.Raw();
  // Filler bytes, so the size fields are never the last bits of the data.
  out.resize(out.size() + 4, 0x5a);  // some compressed data
  return out;
}

// A superframe of `frames`, the sizes written in `mag` bytes.
Bytes vp9Superframe(const std::vector<Bytes>& frames, int mag = 2) {
  Bytes out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  // Marker 0xc0 | (mag - 1) << 3 | (count - 1). Example: two frames with mag 2 give 0xc9, and
  // ReadVp9Frame expects an index of 2 + 2 * 2 = 6 bytes ending with the same marker.
  const uint8_t marker = uint8_t(0xc0 | ((mag - 1) << 3) | (frames.size() - 1));
  out.push_back(marker);
  for (const auto& f : frames) {
    for (int i = 0; i < mag; ++i) out.push_back(uint8_t(f.size() >> (8 * i)));
  }
  out.push_back(marker);
  return out;
}

struct H264Sps {
  // Profile 66 is not in kH264HighProfiles, so no chroma or scaling fields are written; 40 x 30
  // macroblocks give 640x480.
  uint32_t profile = 66;
  uint64_t widthMbs = 40, heightUnits = 30;
  int frameMbsOnly = 1;
  bool scalingLists = false;
  uint64_t pocType = 0;
  uint64_t pocCycle = 0;
};

Bytes h264Sps(const H264Sps& s) {
  BitWriter b;
  // Profile, a zero constraint byte, a level byte and seq_parameter_set_id 0.
  b.Bits(s.profile, 8).Bits(0, 8).Bits(40, 8).Ue(0);
  // Only these two profiles are written with the high-profile fields here; the reader checks the
  // whole kH264HighProfiles list.
  if (s.profile == 100 || s.profile == 244) {
    // chroma_format_idc 1 keeps the reader at 8 scaling lists rather than 12.
    b.Ue(1).Ue(0).Ue(0).Bits(0, 1).Bits(s.scalingLists ? 1 : 0, 1);
    if (s.scalingLists) {
      for (int i = 0; i < 8; ++i) {
        // Every list is flagged present. The deltas alternate 5 and -3, so next runs 13, 10, 15,
        // 12 and so on and never reaches 0, forcing the reader through all 16 or 64 entries.
        b.Bits(1, 1);
        // A list that runs its whole length with changing values.
        for (int j = 0; j < (i < 6 ? 16 : 64); ++j) b.Se(j % 2 == 0 ? 5 : -3);
      }
    }
  }
  b.Ue(0).Ue(s.pocType);
  if (s.pocType == 0) b.Ue(2);
  if (s.pocType == 1) {
    // Cycle 256 is one past the 255 the reader accepts, which makes that case unreadable before
    // any size is read.
    b.Bits(0, 1).Se(-1).Se(1).Ue(s.pocCycle);
    for (uint64_t i = 0; i < s.pocCycle; ++i) b.Se(2);
  }
  // Sizes are written minus one. With frameMbsOnly 0, 120 x 34 units read back as 1920 x (2 - 0) *
  // 34 * 16 = 1088.
  b.Ue(1).Bits(0, 1).Ue(s.widthMbs - 1).Ue(s.heightUnits - 1).Bits(s.frameMbsOnly, 1);
  // These flags follow the size and are never read.
  b.Bits(1, 1).Bits(0, 1).Bits(0, 1);  // direct_8x8_inference, cropping, vui
  // 0x67 & 0x1f is 7, the SPS type; only the RBSP after the header byte is escaped, as readH264Nal
  // strips the header before unescaping.
  return concat({{0x67}, escape(b.Done())});
}

struct H265Sps {
  uint32_t maxSubLayersMinus1 = 0;
  // The defaults describe 1280x720 with chroma format 1.
  uint64_t w = 1280, h = 720;
  uint64_t chroma = 1;
};

Bytes h265Sps(const H265Sps& s) {
  BitWriter b;
  // VPS id, sub-layer count minus one, temporal nesting flag.
  b.Bits(0, 4).Bits(s.maxSubLayersMinus1, 3).Bits(1, 1);
  // 8 + 32 + 8 + 40 + 8 = 96 bits, the three 32-bit reads skipH265ProfileTierLevel makes for the
  // general profile and level.
  b.Bits(0x01, 8).Bits(0x60000000, 32).Bits(0x90, 8).Bits(0, 40).Bits(93, 8);  // general PTL
  // Both flags are set for each sub-layer, so the reader must skip an 88-bit profile (8 + 40 + 40)
  // and an 8-bit level for every one.
  for (uint32_t i = 0; i < s.maxSubLayersMinus1; ++i) b.Bits(1, 1).Bits(1, 1);
  if (s.maxSubLayersMinus1 > 0) {
    // The 2-bit padding up to eight entries is written only when there are sub-layers, matching
    // the reader's condition.
    for (uint32_t i = s.maxSubLayersMinus1; i < 8; ++i) b.Bits(0, 2);
  }
  for (uint32_t i = 0; i < s.maxSubLayersMinus1; ++i)
    b.Bits(0x01, 8).Bits(0, 40).Bits(0, 40).Bits(90, 8);
  b.Ue(0).Ue(s.chroma);
  // Chroma format 3 adds the separate_colour_plane_flag the reader also takes.
  if (s.chroma == 3) b.Bits(0, 1);
  // H.265 states width and height directly in samples, not in macroblocks.
  b.Ue(s.w).Ue(s.h).Bits(0, 1);
  // (0x42 >> 1) & 0x3f is 33, the SPS type, and the second header byte is skipped by readH265Nal.
  return concat({{0x42, 0x01}, escape(b.Done())});
}

// An H.263 picture; format 7 writes PLUSPTYPE with the given UFEP.
struct H263 {
  // Format 3 indexes CIF, 352x288, in kH263Formats; format 7 selects PLUSPTYPE.
  uint32_t format = 3;
  bool intra = true;
  uint32_t ufep = 1;
  uint32_t plusFormat = 6;
  uint32_t pwi = 0, phi = 0;  // custom format fields
  uint32_t aspect = 2;
};

Bytes h263Picture(const H263& p) {
  BitWriter b;
  // 0x20 in 22 bits is sixteen zeros then 100000, which the reader finds as 00 00 and a third byte
  // whose top six bits are 100000. TR, the PTYPE marker 1, the H.261 bit 0, three flags and the
  // format follow.
  b.Bits(0x20, 22).Bits(7, 8).Bits(1, 1).Bits(0, 1).Bits(0, 3).Bits(p.format, 3);
  if (p.format != 7) {
    // Picture coding type 0 means intra; the remaining bits are never read.
    b.Bits(p.intra ? 0 : 1, 1).Bits(0, 4).Bits(0, 1).Bits(10, 5);
  } else {
    b.Bits(p.ufep, 3);
    // UFEP 1 carries the OPPTYPE format and 15 more bits (11 + 4), the count the reader skips.
    if (p.ufep == 1) b.Bits(p.plusFormat, 3).Bits(0, 11).Bits(0b1000, 4);
    // MPPTYPE type 0 is intra and 1 inter; the next 7 bits (3 + 3 + 1) are the ones the reader
    // skips.
    b.Bits(p.intra ? 0 : 1, 3).Bits(0, 3).Bits(0b001, 3).Bits(0, 1);  // MPPTYPE, CPM
    if (p.ufep == 1 && p.plusFormat == 6) {
      // Width is (pwi + 1) * 4 and height phi * 4: pwi 511 and phi 511 give 2048x2044, while 159
      // and 180 give 640x720.
      b.Bits(p.aspect, 4).Bits(p.pwi, 9).Bits(1, 1).Bits(p.phi, 9);
      // Aspect 15 adds the 16 extended aspect bits the reader skips.
      if (p.aspect == 15) b.Bits(0x0101, 16);
    }
    b.Bits(10, 5);
  }
  Bytes out = b.Raw();
  out.resize(out.size() + 8, 0x77);
  return out;
}

// Real records, from the depayloaders' caps of x264 and x265 output at
// 320x240. The H.264 SPS carries emulation prevention bytes.
const Bytes kAvcRecord = fromHex(
    "0142c015ffe1001c6742c015d90141fb016a0c0c0d4a000003000200000300791e2c5c9001000468cb8cb2");
const Bytes kHevcRecord = fromHex(
    "014201010408000003009e0800f000fcfffafd00000f03200001001740010c01ffff0408000003009e08000003"
    "00003f959809210001002f4201010408000003009e0800000300003f90014101e2cb2b3492657ff80008000b50"
    "6060604000000300400000078222000100074401c172b46240");
const Bytes kX264Sps = fromHex("6742c015d90141fb016a0c0c0d4a000003000200000300791e2c5c90");

// The header's default: by the PictureBound test it admits 4096x2304 and 8192x1152 but no side of
// 8193.
const PictureBound k4k;  // the default
// Exactly CIF: 352x288 fits, and 704x576 or 1408x1152 do not.
const PictureBound kCif{.maxPixels = 352 * 288, .maxSide = 352};

struct Case {
  std::string name;
  std::function<FrameInfo(std::span<const uint8_t>)> read;
  Bytes data;
  FrameInfo want;
  // The data declares several pictures: a prefix may hold another one.
  bool several = false;
};

FrameInfo fits(uint64_t w, uint64_t h, bool key) { return {.key = key, .width = w, .height = h}; }
FrameInfo over(uint64_t w, uint64_t h, bool key) {
  return {.key = key, .oversized = true, .width = w, .height = h};
}
FrameInfo unreadable(bool key) { return {.key = key, .unreadable = true}; }
FrameInfo none(bool key) { return {.key = key}; }

auto vp8(const PictureBound& b) {
  // The bound is captured by reference, so it must outlive the returned reader; k4k and kCif are
  // namespace-level constants.
  return [&b](std::span<const uint8_t> d) { return ReadVp8Frame(d, b); };
}
auto vp9(const PictureBound& b) {
  return [&b](std::span<const uint8_t> d) { return ReadVp9Frame(d, b); };
}
auto h263(const PictureBound& b) {
  return [&b](std::span<const uint8_t> d) { return ReadH263Picture(d, b); };
}
auto h264(const PictureBound& b, int lengthSize) {
  return
      [&b, lengthSize](std::span<const uint8_t> d) { return ReadH264AccessUnit(d, lengthSize, b); };
}
auto h265(const PictureBound& b, int lengthSize) {
  return
      [&b, lengthSize](std::span<const uint8_t> d) { return ReadH265AccessUnit(d, lengthSize, b); };
}
auto avcRecord(const PictureBound& b) {
  return [&b](std::span<const uint8_t> d) {
    // The announced length size is not checked here; the filter test checks it on rebuilt records.
    int n = -1;
    return ReadAvcConfig(d, b, &n);
  };
}
auto hevcRecord(const PictureBound& b) {
  return [&b](std::span<const uint8_t> d) {
    int n = -1;
    return ReadHevcConfig(d, b, &n);
  };
}

std::vector<Case> cases() {
  // 0x65 & 0x1f is 5, an IDR slice; 0x41 gives 1, an ordinary slice. For H.265, 0x26 gives type 19
  // inside 16..23, and 0x02 gives type 1 outside it.
  const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x33};
  const Bytes nonIdr = {0x41, 0x9a, 0x02, 0x04};
  const Bytes h265Idr = {0x26, 0x01, 0xaf, 0x08};
  const Bytes h265Trail = {0x02, 0x01, 0xd0, 0x10};
  // 1024 macroblocks a side give 16384x16384, over the default side limit.
  const Bytes bigSps = h264Sps({.widthMbs = 1024, .heightUnits = 1024});
  return {
      {"vp8 key 640x480", vp8(k4k), vp8Key(640, 480), fits(640, 480, true)},
      {"vp8 key 3840x2160", vp8(k4k), vp8Key(3840, 2160), fits(3840, 2160, true)},
      {"vp8 key 16383x16383", vp8(k4k), vp8Key(16383, 16383), over(16383, 16383, true)},
      {"vp8 key 8193x16 (a side too long)", vp8(k4k), vp8Key(8193, 16), over(8193, 16, true)},
      {"vp8 scale bits are not size", vp8(k4k), vp8Key(0xc000 | 640, 0x4000 | 480),
       fits(640, 480, true)},
      {"vp8 inter frame", vp8(k4k), {0x51, 0x2a, 0x00, 0x12, 0x34}, none(false)},
      {"vp8 key without start code",
       vp8(k4k),
       {0x50, 0x2a, 0x00, 0x9d, 0x01, 0x2b, 0, 1, 0, 1},
       unreadable(true)},
      {"vp8 key cut in its height",
       vp8(k4k),
       {0x50, 0x2a, 0x00, 0x9d, 0x01, 0x2a, 0x80, 0x02, 0xe0},
       unreadable(true)},
      {"vp8 empty frame", vp8(k4k), {}, none(false)},

      {"vp9 key 1280x720", vp9(k4k), vp9Frame({.w = 1280, .h = 720}), fits(1280, 720, true)},
      {"vp9 key 16383x16383", vp9(k4k), vp9Frame({.w = 16383, .h = 16383}),
       over(16383, 16383, true)},
      {"vp9 profile 1 key", vp9(k4k), vp9Frame({.profile = 1, .w = 65536, .h = 2}),
       over(65536, 2, true)},
      {"vp9 profile 2 key", vp9(k4k), vp9Frame({.profile = 2, .w = 4096, .h = 2304}),
       fits(4096, 2304, true)},
      {"vp9 profile 3 key", vp9(k4k), vp9Frame({.profile = 3, .w = 4097, .h = 2304}),
       over(4097, 2304, true)},
      {"vp9 intra-only frame", vp9(k4k),
       vp9Frame({.key = false, .show = false, .intraOnly = true, .w = 9000, .h = 9000}),
       over(9000, 9000, false)},
      {"vp9 profile 1 intra-only frame", vp9(k4k),
       vp9Frame({.profile = 1, .key = false, .show = false, .intraOnly = true, .w = 640, .h = 480}),
       fits(640, 480, false)},
      {"vp9 inter frame sized by a reference", vp9(k4k), vp9Frame({.key = false, .foundRef = true}),
       none(false)},
      {"vp9 inter frame with its own size", vp9(k4k),
       vp9Frame({.key = false, .errorResilient = true, .w = 16383, .h = 16383}),
       over(16383, 16383, false)},
      {"vp9 shown existing frame", vp9(k4k), vp9Frame({.showExisting = true}), none(false)},
      {"vp9 key with a bad sync code",
       vp9(k4k),
       {0x82, 0x49, 0x83, 0x43, 0x00, 0x00, 0x00},
       unreadable(true)},
      {"vp9 superframe hiding a bomb", vp9(k4k),
       vp9Superframe(
           {vp9Frame({.key = false, .foundRef = true}),
            vp9Frame({.key = false, .show = false, .intraOnly = true, .w = 16383, .h = 16383})}),
       over(16383, 16383, false)},
      {"vp9 superframe of a key frame, 1-byte sizes", vp9(k4k),
       vp9Superframe({vp9Frame({.w = 320, .h = 240}), vp9Frame({.key = false, .foundRef = true})},
                     1),
       fits(320, 240, true)},
      {"vp9 superframe index past its data", vp9(k4k),
       [] {
         Bytes sf = vp9Superframe({vp9Frame({.w = 16383, .h = 16383})});
         // A first frame size of 0xffff exceeds the data, so the reader breaks before reading any
         // frame. Shorter prefixes lose the trailing marker and are read as one frame whose 16383
         // size may still be whole, hence several.
         sf[sf.size() - 3] = 0xff;  // the first frame's size, far beyond the data
         sf[sf.size() - 2] = 0xff;
         return sf;
       }(),
       none(false), true},

      {"h263 CIF intra", h263(k4k), h263Picture({.format = 3}), fits(352, 288, true)},
      {"h263 16CIF inter over CIF", h263(kCif), h263Picture({.format = 5, .intra = false}),
       over(1408, 1152, false)},
      {"h263 after leading bytes", h263(k4k),
       concat({{0x12, 0x34, 0x00}, h263Picture({.format = 2})}), fits(176, 144, true)},
      {"h263+ custom 2048x2044", h263(k4k),
       h263Picture({.format = 7, .pwi = 511, .phi = 511, .aspect = 15}), fits(2048, 2044, true)},
      {"h263+ custom over CIF", h263(kCif), h263Picture({.format = 7, .pwi = 159, .phi = 180}),
       over(640, 720, true)},
      {"h263+ standard format in OPPTYPE", h263(kCif), h263Picture({.format = 7, .plusFormat = 4}),
       over(704, 576, true)},
      {"h263+ without a format update", h263(kCif),
       h263Picture({.format = 7, .intra = false, .ufep = 0}), none(false)},
      {"h263 without a start code", h263(k4k), {0x00, 0x01, 0x80, 0x12}, none(false)},
      {"h263+ cut in its custom format", h263(k4k),
       [] {
         Bytes p = h263Picture({.format = 7, .pwi = 511, .phi = 511});
         // Nine bytes are 72 bits; the custom width field spans bits 74 to 82 (after 69 header
         // bits and 4 aspect bits), so the cut falls inside it.
         p.resize(9);
         return p;
       }(),
       unreadable(true)},

      {"h264 x264 SPS and IDR, start codes", h264(k4k, 0),
       concat({startCode(kX264Sps), startCode(idr)}), fits(320, 240, true)},
      {"h264 x264 SPS, 4-byte lengths", h264(k4k, 4), lengthPrefixed(kX264Sps),
       fits(320, 240, false)},
      {"h264 16384x16384 SPS", h264(k4k, 0), concat({startCode(bigSps), startCode(idr)}),
       over(16384, 16384, true)},
      {"h264 high profile with scaling lists", h264(k4k, 4),
       lengthPrefixed(
           h264Sps({.profile = 100, .widthMbs = 257, .heightUnits = 144, .scalingLists = true})),
       over(4112, 2304, false)},
      {"h264 fields double the height", h264(k4k, 0),
       startCode(h264Sps({.widthMbs = 120, .heightUnits = 34, .frameMbsOnly = 0})),
       fits(1920, 1088, false)},
      {"h264 picture order cycle", h264(k4k, 0),
       startCode(h264Sps({.widthMbs = 80, .heightUnits = 45, .pocType = 1, .pocCycle = 3})),
       fits(1280, 720, false)},
      {"h264 picture order cycle too long", h264(k4k, 0),
       startCode(h264Sps({.pocType = 1, .pocCycle = 256})), unreadable(false)},
      {"h264 the larger of two SPS", h264(k4k, 0), concat({startCode(kX264Sps), startCode(bigSps)}),
       over(16384, 16384, false), true},
      {"h264 inter frame", h264(k4k, 4), lengthPrefixed(nonIdr), none(false)},
      {"h264 SPS cut before its size", h264(k4k, 0),
       startCode(Bytes(kX264Sps.begin(), kX264Sps.begin() + 5)), unreadable(false)},
      {"h264 length past the end", h264(k4k, 4),
       concat({{0, 0, 1, 0}, Bytes(kX264Sps.begin(), kX264Sps.begin() + 5)}), unreadable(false)},
      {"h264 record", avcRecord(k4k), kAvcRecord, fits(320, 240, false)},
      {"h264 record cut in its SPS", avcRecord(k4k),
       Bytes(kAvcRecord.begin(), kAvcRecord.begin() + 20), unreadable(false)},
      {"h264 record of start codes", avcRecord(k4k), startCode(bigSps), over(16384, 16384, false)},
      {"h264 SPS in the record's PPS list", avcRecord(k4k),
       concat({{1, 0x42, 0xc0, 0x15, 0xff, 0xe0, 1, 0, uint8_t(bigSps.size())}, bigSps}),
       over(16384, 16384, false)},

      {"h265 record", hevcRecord(k4k), kHevcRecord, fits(320, 240, false)},
      {"h265 SPS and IDR", h265(k4k, 4),
       concat({lengthPrefixed(h265Sps({})), lengthPrefixed(h265Idr)}), fits(1280, 720, true)},
      {"h265 16384x16384 SPS with sub-layers", h265(k4k, 0),
       concat({startCode(h265Sps({.maxSubLayersMinus1 = 2, .w = 16384, .h = 16384})),
               startCode(h265Idr)}),
       over(16384, 16384, true)},
      {"h265 4:4:4 SPS", h265(k4k, 0), startCode(h265Sps({.w = 4096, .h = 2304, .chroma = 3})),
       fits(4096, 2304, false)},
      {"h265 trailing picture", h265(k4k, 4), lengthPrefixed(h265Trail), none(false)},
      {"h265 SPS cut in its profile", h265(k4k, 0),
       [] {
         Bytes sps = h265Sps({});
         // Two header bytes and six RBSP bytes end inside the 96-bit general profile that starts
         // at the RBSP's ninth bit.
         sps.resize(8);
         return startCode(sps);
       }(),
       unreadable(false)},
      {"h265 record cut in its arrays", hevcRecord(k4k),
       Bytes(kHevcRecord.begin(), kHevcRecord.begin() + 40), unreadable(false)},
  };
}

TEST(PictureHeader, ReadsWhatEachHeaderDeclares) {
  for (const auto& c : cases()) {
    // An exact-size heap copy: a read past the end shows under AddressSanitizer.
    const Bytes copy = c.data;
    // A Bytes converts to the span the reader takes, so its length is exactly the case's.
    const FrameInfo got = c.read(copy);
    EXPECT_EQ(got.key, c.want.key) << c.name;
    EXPECT_EQ(got.oversized, c.want.oversized) << c.name;
    EXPECT_EQ(got.unreadable, c.want.unreadable) << c.name;
    EXPECT_EQ(got.width, c.want.width) << c.name;
    EXPECT_EQ(got.height, c.want.height) << c.name;
  }
}

TEST(PictureHeader, NoPrefixOfAHeaderIsReadPastItsEnd) {
  for (const auto& c : cases()) {
    // A prefix of a several case may hold another complete picture, and its size would differ from
    // the whole case's.
    if (c.several) continue;
    for (size_t n = 0; n < c.data.size(); ++n) {
      const Bytes prefix(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(n));
      const FrameInfo got = c.read(prefix);
      // A cut header never claims a size it does not hold in full: what it
      // declares is the whole header's size or nothing.
      if (got.width != 0 && !got.unreadable) {
        EXPECT_EQ(got.width, c.want.width) << c.name << " cut to " << n;
        EXPECT_EQ(got.height, c.want.height) << c.name << " cut to " << n;
      }
    }
  }
}

TEST(PictureHeader, EscapedZerosInsideTheSizeAreUnescaped) {
  // Long exp-Golomb codes start with runs of zero bits; where two zero bytes
  // and a byte below 4 meet, the encoder inserts an emulation prevention
  // byte, which the reader must skip.
  int escapedCount = 0;
  for (int k = 4; k <= 24; ++k) {
    const uint64_t mbs = uint64_t{1} << k;
    // Ue(2^k - 1) is k zeros, a one and k more zeros, so larger k yields whole zero bytes that
    // escape must break up. Height uses mbs + 1 so the two codes differ.
    const Bytes sps = h264Sps({.widthMbs = mbs, .heightUnits = mbs + 1});
    for (size_t i = 3; i < sps.size(); ++i) {
      escapedCount += sps[i - 2] == 0 && sps[i - 1] == 0 && sps[i] == 3 ? 1 : 0;
    }
    const FrameInfo got = ReadH264AccessUnit(startCode(sps), 0, k4k);
    EXPECT_FALSE(got.unreadable) << k;
    // Sizes reach 2^24 * 16, well over the bound; note still records them, so width and height are
    // checked either way.
    EXPECT_EQ(got.width, mbs * 16) << k;
    EXPECT_EQ(got.height, (mbs + 1) * 16) << k;
  }
  // Proves at least one SPS held an emulation prevention byte, so skipping it was actually
  // exercised.
  EXPECT_GT(escapedCount, 0);
}

Bytes record16(const Bytes& nal) {
  // The 16-bit big-endian length readRecordNals and copyRecordNals expect before each unit.
  return concat({{uint8_t(nal.size() >> 8), uint8_t(nal.size())}, nal});
}

Bytes avcRecordOf(const std::vector<Bytes>& sps, const Bytes& pps) {
  // Byte 4's low two bits give a length size of (3) + 1 = 4, and byte 5 keeps the count in its low
  // five bits, which is what ReadAvcConfig masks with 0x1f.
  Bytes r = {1, 0x42, 0xc0, 0x15, 0xff, uint8_t(0xe0 | sps.size())};
  for (const auto& s : sps) r = concat({r, record16(s)});
  return concat({r, {1}, record16(pps)});
}

Bytes hevcRecordOf(const std::vector<Bytes>& sps) {
  // Byte 21 of kHevcRecord sets the length size the test expects to be 4; byte 22, the array
  // count, is written here as 2.
  Bytes r(kHevcRecord.begin(), kHevcRecord.begin() + 22);
  const Bytes vps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff};
  // Each array is a type byte the reader skips, then a 16-bit count: one VPS, then the SPS array
  // with its count in the low byte.
  r = concat({r, {2, 0xa0, 0, 1}, record16(vps), {0xa1, 0, uint8_t(sps.size())}});
  for (const auto& s : sps) r = concat({r, record16(s)});
  return r;
}

TEST(PictureHeader, FilteredRecordsKeepTheSetsThatFit) {
  // 0x68 & 0x1f is 8, not an SPS, so it is copied without being read.
  const Bytes pps = {0x68, 0xce, 0x3c, 0x80};
  const Bytes bigAvc = h264Sps({.widthMbs = 1024, .heightUnits = 1024});
  const Bytes bigHevc = h265Sps({.w = 16384, .h = 16384});
  struct {
    std::string name;
    bool hevc;
    Bytes record;
    size_t kept;
    Bytes want;  // empty: nothing to keep or unreadable
  } cases[] = {
      {"avc: a bomb beside a good set", false, avcRecordOf({kX264Sps, bigAvc}, pps), 1,
       avcRecordOf({kX264Sps}, pps)},
      {"avc: the bomb first", false, avcRecordOf({bigAvc, kX264Sps}, pps), 1,
       avcRecordOf({kX264Sps}, pps)},
      {"avc: only a bomb", false, avcRecordOf({bigAvc}, pps), 0, avcRecordOf({}, pps)},
      {"avc: nothing to drop", false, kAvcRecord, 1, kAvcRecord},
      {"avc: cut in a set", false, Bytes(kAvcRecord.begin(), kAvcRecord.begin() + 20), 0, {}},
      // A good set, then a bomb, then the record ends inside its PPS.
      {"avc: cut after a bomb",
       false,
       [&] {
         Bytes r = avcRecordOf({kX264Sps, bigAvc}, pps);
         // Dropping two bytes leaves the PPS shorter than its length, so copyRecordNals fails
         // after the SPS were already judged and the result must still be empty with kept 0.
         r.resize(r.size() - 2);
         return r;
       }(),
       0,
       {}},
      {"avc: start codes, not a record", false, startCode(kX264Sps), 0, {}},
      {"hevc: a bomb beside a good set", true, hevcRecordOf({h265Sps({}), bigHevc}), 1,
       hevcRecordOf({h265Sps({})})},
      {"hevc: nothing to drop", true, kHevcRecord, 1, kHevcRecord},
      {"hevc: only a bomb", true, hevcRecordOf({bigHevc}), 0, hevcRecordOf({})},
      {"hevc: cut in its arrays",
       true,
       Bytes(kHevcRecord.begin(), kHevcRecord.begin() + 40),
       0,
       {}},
  };
  for (const auto& c : cases) {
    // Starts at 99 so a filter that never writes kept would show.
    size_t kept = 99;
    const Bytes got =
        c.hevc ? FilterHevcConfig(c.record, k4k, &kept) : FilterAvcConfig(c.record, k4k, &kept);
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    if (!got.empty()) {
      int lengthSize = 0;
      const FrameInfo info =
          c.hevc ? ReadHevcConfig(got, k4k, &lengthSize) : ReadAvcConfig(got, k4k, &lengthSize);
      // A rebuilt record must read back unrejected and keep its announced 4-byte length size.
      EXPECT_FALSE(info.Rejected()) << c.name;
      EXPECT_EQ(lengthSize, 4) << c.name;
    }
    // Every cut of the record is refused or rebuilt, never read past.
    for (size_t n = 0; n < c.record.size(); ++n) {
      const Bytes prefix(c.record.begin(), c.record.begin() + static_cast<std::ptrdiff_t>(n));
      // Results are discarded; only reads past a prefix's end, caught by a sanitizer, would fail
      // here.
      c.hevc ? FilterHevcConfig(prefix, k4k, &kept) : FilterAvcConfig(prefix, k4k, &kept);
    }
  }
}

TEST(PictureBound, FitsCountsPixelsAndSides) {
  struct {
    uint64_t w, h;
    bool fits;
  } cases[] = {
      {4096, 2304, true},  {3840, 2160, true},  {2304, 4096, true},
      {8192, 1152, true},  {8192, 1153, false}, {8193, 1, false},
      {4097, 2304, false}, {0, 0, true},        {1ull << 40, 1ull << 40, false},
  };
  for (const auto& c : cases) {
    // Sides are tested before the product, so for 2^40 x 2^40, whose product wraps to 0 in 64
    // bits, the side check alone decides; 0x0 fits.
    EXPECT_EQ(k4k.Fits(c.w, c.h), c.fits) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace vf::gstreamer
