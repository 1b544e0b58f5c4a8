#include "pipeworker/gstreamer/picture_header.h"

#include <algorithm>
#include <array>

namespace vf::gstreamer {
namespace {

// Reads bits most significant first from a span, never past its end: a read
// beyond it yields zeros and marks the reader failed. With `unescape`, the
// emulation prevention bytes of H.264/H.265 NAL units (the 03 of 00 00 03)
// are skipped as the decoders skip them.
class BitReader {
 public:
  BitReader(std::span<const uint8_t> data, bool unescape) : data_(data), unescape_(unescape) {}

  bool Ok() const { return ok_; }

  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
    return v;
  }

  uint32_t Bit() {
    if (left_ == 0 && !load()) {
      ok_ = false;
      return 0;
    }
    --left_;
    return (cur_ >> left_) & 1u;
  }

  // Unsigned exp-Golomb code; longer than 32 bits fails (no decoder reads
  // more).
  uint64_t Ue() {
    int zeros = 0;
    while (Bit() == 0) {
      if (!ok_ || ++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    return ((uint64_t{1} << zeros) - 1) + Bits(zeros);
  }

  int64_t Se() {
    const uint64_t k = Ue();
    return (k & 1) != 0 ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
  }

 private:
  bool load() {
    if (pos_ >= data_.size()) return false;
    uint8_t b = data_[pos_++];
    if (unescape_ && zeros_ >= 2 && b == 3) {
      zeros_ = 0;
      if (pos_ >= data_.size()) return false;
      b = data_[pos_++];
    }
    zeros_ = b == 0 ? zeros_ + 1 : 0;
    cur_ = b;
    left_ = 8;
    return true;
  }

  std::span<const uint8_t> data_;
  const bool unescape_;
  size_t pos_ = 0;
  int zeros_ = 0;
  uint32_t cur_ = 0;
  int left_ = 0;
  bool ok_ = true;
};

// Records one declared picture size.
void note(FrameInfo& info, uint64_t width, uint64_t height, const PictureBound& bound) {
  if (info.oversized) return;
  if (!bound.Fits(width, height)) {
    info.oversized = true;
    info.width = width;
    info.height = height;
    return;
  }
  if (width * height >= info.width * info.height) {
    info.width = width;
    info.height = height;
  }
}

// Merges what one frame of several tells into the whole.
void merge(FrameInfo& into, const FrameInfo& part, const PictureBound& bound) {
  into.key = into.key || part.key;
  into.unreadable = into.unreadable || part.unreadable;
  if (part.width != 0 || part.height != 0 || part.oversized) {
    note(into, part.width, part.height, bound);
  }
}

uint32_t readLe(std::span<const uint8_t> d, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t{d[at + i]} << (8 * i);
  return v;
}

uint32_t readBe(std::span<const uint8_t> d, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | d[at + i];
  return v;
}

// ---- VP9 ----

constexpr int kVp9CsRgb = 7;

void readVp9ColorConfig(BitReader& r, uint32_t profile) {
  if (profile >= 2) r.Bit();  // ten_or_twelve_bit
  const uint32_t colorSpace = r.Bits(3);
  if (colorSpace != kVp9CsRgb) {
    r.Bit();                                      // color_range
    if (profile == 1 || profile == 3) r.Bits(3);  // subsampling_x, _y, reserved_zero
  } else if (profile == 1 || profile == 3) {
    r.Bit();  // reserved_zero
  }
}

bool readVp9SyncCode(BitReader& r) { return r.Bits(24) == 0x498342; }

// One frame of a superframe (or a whole frame).
FrameInfo readVp9One(std::span<const uint8_t> data, const PictureBound& bound) {
  FrameInfo info;
  BitReader r(data, false);
  if (r.Bits(2) != 2) return info;  // no frame marker: the decoder refuses it
  const uint32_t low = r.Bit();
  const uint32_t profile = (r.Bit() << 1) | low;
  if (profile == 3) r.Bit();      // reserved_zero
  if (r.Bit() != 0) return info;  // show_existing_frame: no new picture
  const bool keyFrame = r.Bit() == 0;
  const bool showFrame = r.Bit() != 0;
  const bool errorResilient = r.Bit() != 0;
  bool explicitSize = false;
  if (keyFrame) {
    info.key = true;
    if (!readVp9SyncCode(r)) {
      info.unreadable = true;
      return info;
    }
    readVp9ColorConfig(r, profile);
    explicitSize = true;
  } else {
    const bool intraOnly = showFrame ? false : r.Bit() != 0;
    if (!errorResilient) r.Bits(2);  // reset_frame_context
    if (intraOnly) {
      if (!readVp9SyncCode(r)) {
        info.unreadable = true;
        return info;
      }
      if (profile > 0) readVp9ColorConfig(r, profile);
      r.Bits(8);  // refresh_frame_flags
      explicitSize = true;
    } else {
      r.Bits(8);      // refresh_frame_flags
      r.Bits(3 * 4);  // ref_frame_idx and sign bias of the three references
      explicitSize = true;
      for (int i = 0; i < 3; ++i) {
        if (r.Bit() != 0) {  // found_ref: the size of a reference, already checked
          explicitSize = false;
          break;
        }
      }
    }
  }
  if (explicitSize) {
    const uint64_t width = uint64_t{r.Bits(16)} + 1;
    const uint64_t height = uint64_t{r.Bits(16)} + 1;
    if (!r.Ok()) {
      info.unreadable = true;
      return info;
    }
    note(info, width, height, bound);
  }
  if (!r.Ok()) info.unreadable = true;
  return info;
}

// ---- H.264 / H.265 ----

constexpr std::array<uint32_t, 13> kH264HighProfiles = {100, 110, 122, 244, 44,  83, 86,
                                                        118, 128, 138, 139, 134, 135};

void skipH264ScalingList(BitReader& r, int size) {
  int64_t last = 8;
  int64_t next = 8;
  for (int j = 0; j < size && r.Ok(); ++j) {
    if (next != 0) next = (last + r.Se() + 256) % 256;
    if (next != 0) last = next;
  }
}

// `rbsp` is the SPS after its one-byte NAL header.
void readH264Sps(std::span<const uint8_t> rbsp, FrameInfo& info, const PictureBound& bound) {
  BitReader r(rbsp, true);
  const uint32_t profile = r.Bits(8);
  r.Bits(16);  // constraint flags, level_idc
  r.Ue();      // seq_parameter_set_id
  if (std::find(kH264HighProfiles.begin(), kH264HighProfiles.end(), profile) !=
      kH264HighProfiles.end()) {
    const uint64_t chroma = r.Ue();
    if (chroma == 3) r.Bit();  // separate_colour_plane_flag
    r.Ue();                    // bit_depth_luma_minus8
    r.Ue();                    // bit_depth_chroma_minus8
    r.Bit();                   // qpprime_y_zero_transform_bypass_flag
    if (r.Bit() != 0) {        // seq_scaling_matrix_present_flag
      const int lists = chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists && r.Ok(); ++i) {
        if (r.Bit() != 0) skipH264ScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.Ue();  // log2_max_frame_num_minus4
  const uint64_t pocType = r.Ue();
  if (pocType == 0) {
    r.Ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    r.Bit();  // delta_pic_order_always_zero_flag
    r.Se();   // offset_for_non_ref_pic
    r.Se();   // offset_for_top_to_bottom_field
    const uint64_t cycle = r.Ue();
    if (cycle > 255) {  // decoders refuse it; nothing further can be trusted
      info.unreadable = true;
      return;
    }
    for (uint64_t i = 0; i < cycle && r.Ok(); ++i) r.Se();
  }
  r.Ue();   // max_num_ref_frames
  r.Bit();  // gaps_in_frame_num_value_allowed_flag
  const uint64_t widthMbs = r.Ue() + 1;
  const uint64_t heightUnits = r.Ue() + 1;
  const uint64_t frameMbsOnly = r.Bit();
  if (!r.Ok()) {
    info.unreadable = true;
    return;
  }
  note(info, widthMbs * 16, (2 - frameMbsOnly) * heightUnits * 16, bound);
}

void skipH265ProfileTierLevel(BitReader& r, uint32_t maxSubLayersMinus1) {
  r.Bits(32);  // general profile space, tier, idc, and the first compatibility flags
  r.Bits(32);
  r.Bits(32);  // the rest of the general profile (88 bits) and general_level_idc
  std::array<bool, 8> profilePresent{};
  std::array<bool, 8> levelPresent{};
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = r.Bit() != 0;
    levelPresent[i] = r.Bit() != 0;
  }
  if (maxSubLayersMinus1 > 0) {
    for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) r.Bits(2);  // reserved_zero_2bits
  }
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) {
      r.Bits(32);
      r.Bits(32);
      r.Bits(24);
    }
    if (levelPresent[i]) r.Bits(8);
  }
}

// `rbsp` is the SPS after its two-byte NAL header.
void readH265Sps(std::span<const uint8_t> rbsp, FrameInfo& info, const PictureBound& bound) {
  BitReader r(rbsp, true);
  r.Bits(4);  // sps_video_parameter_set_id
  const uint32_t maxSubLayersMinus1 = r.Bits(3);
  r.Bit();  // sps_temporal_id_nesting_flag
  skipH265ProfileTierLevel(r, std::min<uint32_t>(maxSubLayersMinus1, 7));
  r.Ue();                    // sps_seq_parameter_set_id
  if (r.Ue() == 3) r.Bit();  // chroma_format_idc, separate_colour_plane_flag
  const uint64_t width = r.Ue();
  const uint64_t height = r.Ue();
  if (!r.Ok()) {
    info.unreadable = true;
    return;
  }
  note(info, width, height, bound);
}

constexpr uint8_t kH264Idr = 5;
constexpr uint8_t kH264Sps = 7;

void readH264Nal(std::span<const uint8_t> nal, FrameInfo& info, const PictureBound& bound) {
  if (nal.empty()) return;
  const uint8_t type = nal[0] & 0x1f;
  if (type == kH264Idr) info.key = true;
  if (type == kH264Sps) readH264Sps(nal.subspan(1), info, bound);
}

constexpr uint8_t kH265FirstIrap = 16;
constexpr uint8_t kH265LastIrap = 23;
constexpr uint8_t kH265Sps = 33;

void readH265Nal(std::span<const uint8_t> nal, FrameInfo& info, const PictureBound& bound) {
  if (nal.empty()) return;
  const uint8_t type = (nal[0] >> 1) & 0x3f;
  if (type >= kH265FirstIrap && type <= kH265LastIrap) info.key = true;
  if (type == kH265Sps) {
    if (nal.size() < 2) {
      info.unreadable = true;
      return;
    }
    readH265Sps(nal.subspan(2), info, bound);
  }
}

using NalReader = void (*)(std::span<const uint8_t>, FrameInfo&, const PictureBound&);

// Each NAL unit of an access unit: after start codes, or after big-endian
// lengths of nalLengthSize bytes. A length past the end is cut to it.
FrameInfo readAccessUnit(std::span<const uint8_t> data, int nalLengthSize,
                         const PictureBound& bound, NalReader readNal) {
  FrameInfo info;
  if (nalLengthSize > 0) {
    const size_t n = static_cast<size_t>(std::min(nalLengthSize, 4));
    size_t pos = 0;
    while (data.size() - pos >= n) {
      const size_t len = readBe(data, pos, n);
      pos += n;
      const size_t take = std::min(len, data.size() - pos);
      readNal(data.subspan(pos, take), info, bound);
      pos += take;
    }
    return info;
  }
  // Start codes: 00 00 01, also as the tail of 00 00 00 01.
  constexpr size_t kNone = ~size_t{0};
  size_t start = kNone;
  size_t i = 0;
  while (i + 3 <= data.size()) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != kNone) readNal(data.subspan(start, i - start), info, bound);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != kNone) readNal(data.subspan(start), info, bound);
  return info;
}

// The NAL units of a configuration record's arrays: a 16-bit count (when
// `counted`), then per unit a 16-bit length and the unit. False when the
// record ends inside.
bool readRecordNals(std::span<const uint8_t> data, size_t& pos, size_t count, FrameInfo& info,
                    const PictureBound& bound, NalReader readNal) {
  for (size_t j = 0; j < count; ++j) {
    if (data.size() - pos < 2) return false;
    const size_t len = readBe(data, pos, 2);
    pos += 2;
    if (data.size() - pos < len) return false;
    readNal(data.subspan(pos, len), info, bound);
    pos += len;
  }
  return true;
}

// ---- H.263 ----

// Source formats 1 to 5 of PTYPE and OPPTYPE.
constexpr std::array<std::array<uint32_t, 2>, 8> kH263Formats = {{
    {0, 0},
    {128, 96},
    {176, 144},
    {352, 288},
    {704, 576},
    {1408, 1152},
    {0, 0},
    {0, 0},
}};

}  // namespace

FrameInfo ReadVp8Frame(std::span<const uint8_t> data, const PictureBound& bound) {
  FrameInfo info;
  if (data.empty() || (data[0] & 1) != 0) return info;  // inter frames keep the size
  info.key = true;
  if (data.size() < 10 || data[3] != 0x9d || data[4] != 0x01 || data[5] != 0x2a) {
    info.unreadable = true;
    return info;
  }
  note(info, readLe(data, 6, 2) & 0x3fff, readLe(data, 8, 2) & 0x3fff, bound);
  return info;
}

FrameInfo ReadVp9Frame(std::span<const uint8_t> data, const PictureBound& bound) {
  if (data.empty()) return {};
  // A superframe ends with its index, framed by the same marker byte.
  const uint8_t marker = data.back();
  if ((marker & 0xe0) == 0xc0) {
    const size_t frames = (marker & 7u) + 1;
    const size_t mag = ((marker >> 3) & 3u) + 1;
    const size_t indexSize = 2 + mag * frames;
    if (data.size() >= indexSize && data[data.size() - indexSize] == marker) {
      FrameInfo info;
      const size_t end = data.size() - indexSize;
      size_t pos = 0;
      // Sizes follow the first marker byte, mag bytes each, little-endian.
      for (size_t i = 0; i < frames; ++i) {
        const size_t size = readLe(data, end + 1 + i * mag, mag);
        if (size > end - pos) break;  // the decoder stops at a bad size as well
        merge(info, readVp9One(data.subspan(pos, size), bound), bound);
        pos += size;
      }
      return info;
    }
  }
  return readVp9One(data, bound);
}

FrameInfo ReadH263Picture(std::span<const uint8_t> data, const PictureBound& bound) {
  FrameInfo info;
  // The decoder takes the first byte-aligned picture start code: 22 bits
  // 0000 0000 0000 0000 1000 00.
  size_t at = 0;
  for (;; ++at) {
    if (at + 3 > data.size()) return info;  // no picture: nothing to decode
    if (data[at] == 0 && data[at + 1] == 0 && (data[at + 2] & 0xfc) == 0x80) break;
  }
  BitReader r(data.subspan(at), false);
  r.Bits(22);                     // PSC
  r.Bits(8);                      // TR
  if (r.Bit() != 1) return info;  // PTYPE marker: the decoder refuses the picture
  if (r.Bit() != 0) return info;  // H.261 id
  r.Bits(3);                      // split screen, document camera, freeze release
  uint32_t format = r.Bits(3);
  uint64_t width = 0;
  uint64_t height = 0;
  if (format != 7 && format != 6) {
    info.key = r.Bit() == 0;
    width = kH263Formats[format][0];
    height = kH263Formats[format][1];
  } else {
    const uint32_t ufep = r.Bits(3);
    if (ufep == 1) {
      format = r.Bits(3);
      r.Bits(15);  // the rest of OPPTYPE
    } else if (ufep != 0) {
      return info;  // refused by the decoder
    }
    const uint32_t type = r.Bits(3);  // MPPTYPE picture coding type
    info.key = type == 0 || type == 7;
    r.Bits(7);  // the rest of MPPTYPE and CPM as the decoder reads them
    if (ufep == 1) {
      if (format == 6) {
        const uint32_t aspect = r.Bits(4);
        width = (uint64_t{r.Bits(9)} + 1) * 4;
        r.Bit();  // marker
        height = uint64_t{r.Bits(9)} * 4;
        if (aspect == 15) r.Bits(16);
      } else {
        width = kH263Formats[format][0];
        height = kH263Formats[format][1];
      }
    }
  }
  if (!r.Ok()) {
    info.unreadable = true;
    return info;
  }
  if (width != 0 && height != 0) note(info, width, height, bound);
  return info;
}

FrameInfo ReadH264AccessUnit(std::span<const uint8_t> data, int nalLengthSize,
                             const PictureBound& bound) {
  return readAccessUnit(data, nalLengthSize, bound, &readH264Nal);
}

FrameInfo ReadH265AccessUnit(std::span<const uint8_t> data, int nalLengthSize,
                             const PictureBound& bound) {
  return readAccessUnit(data, nalLengthSize, bound, &readH265Nal);
}

FrameInfo ReadAvcConfig(std::span<const uint8_t> data, const PictureBound& bound,
                        int* nalLengthSize) {
  // A record that does not start with version 1 is taken as start codes, as
  // the decoder takes it.
  if (data.empty() || data[0] != 1) {
    *nalLengthSize = 0;
    return readAccessUnit(data, 0, bound, &readH264Nal);
  }
  FrameInfo info;
  if (data.size() < 6) {
    info.unreadable = true;
    return info;
  }
  *nalLengthSize = (data[4] & 3) + 1;
  size_t pos = 5;
  // Sequence then picture parameter sets: the decoder reads every unit of
  // both lists by its own header.
  const size_t sps = data[pos++] & 0x1f;
  bool whole = readRecordNals(data, pos, sps, info, bound, &readH264Nal);
  if (whole && pos < data.size()) {
    const size_t pps = data[pos++];
    whole = readRecordNals(data, pos, pps, info, bound, &readH264Nal);
  }
  if (!whole) info.unreadable = true;
  info.key = false;  // a record holds no picture
  return info;
}

FrameInfo ReadHevcConfig(std::span<const uint8_t> data, const PictureBound& bound,
                         int* nalLengthSize) {
  // Like the decoder: a record starts with 0, 0 and a version above 1 is
  // taken as start codes.
  if (data.size() <= 3 || (data[0] == 0 && data[1] == 0 && data[2] <= 1)) {
    *nalLengthSize = 0;
    return readAccessUnit(data, 0, bound, &readH265Nal);
  }
  FrameInfo info;
  if (data.size() < 23) {
    info.unreadable = true;
    return info;
  }
  *nalLengthSize = (data[21] & 3) + 1;
  const size_t arrays = data[22];
  size_t pos = 23;
  bool whole = true;
  for (size_t i = 0; i < arrays && whole; ++i) {
    if (data.size() - pos < 3) {
      whole = false;
      break;
    }
    const size_t count = readBe(data, pos + 1, 2);  // after the unit type
    pos += 3;
    whole = readRecordNals(data, pos, count, info, bound, &readH265Nal);
  }
  if (!whole) info.unreadable = true;
  info.key = false;
  return info;
}

namespace {

// Copies `count` units (16-bit length, then the unit) of a record from `pos`
// to `out`, leaving out sequence parameter sets that are rejected; false when
// the record ends inside. `isSps` tells a unit's type by its header.
bool copyRecordNals(std::span<const uint8_t> data, size_t& pos, size_t count,
                    const PictureBound& bound, NalReader readNal, bool (*isSps)(uint8_t),
                    std::vector<uint8_t>& out, size_t* kept, size_t* copied) {
  *copied = 0;
  for (size_t j = 0; j < count; ++j) {
    if (data.size() - pos < 2) return false;
    const size_t len = readBe(data, pos, 2);
    if (data.size() - pos - 2 < len) return false;
    const std::span<const uint8_t> nal = data.subspan(pos + 2, len);
    if (!nal.empty() && isSps(nal[0])) {
      FrameInfo info;
      readNal(nal, info, bound);
      if (info.Rejected()) {
        pos += 2 + len;
        continue;
      }
      ++*kept;
    }
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
               data.begin() + static_cast<std::ptrdiff_t>(pos + 2 + len));
    ++*copied;
    pos += 2 + len;
  }
  return true;
}

bool isH264Sps(uint8_t header) { return (header & 0x1f) == kH264Sps; }
bool isH265Sps(uint8_t header) { return ((header >> 1) & 0x3f) == kH265Sps; }

}  // namespace

std::vector<uint8_t> FilterAvcConfig(std::span<const uint8_t> data, const PictureBound& bound,
                                     size_t* kept) {
  *kept = 0;
  if (data.size() < 6 || data[0] != 1) return {};
  std::vector<uint8_t> out(data.begin(), data.begin() + 6);
  size_t pos = 6;
  size_t copied = 0;
  if (!copyRecordNals(data, pos, data[5] & 0x1f, bound, &readH264Nal, &isH264Sps, out, kept,
                      &copied)) {
    *kept = 0;
    return {};
  }
  out[5] = static_cast<uint8_t>((data[5] & 0xe0) | copied);
  if (pos < data.size()) {
    const size_t ppsAt = out.size();
    out.push_back(data[pos]);
    const size_t pps = data[pos++];
    if (!copyRecordNals(data, pos, pps, bound, &readH264Nal, &isH264Sps, out, kept, &copied)) {
      *kept = 0;
      return {};
    }
    out[ppsAt] = static_cast<uint8_t>(copied);
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  }
  return out;
}

std::vector<uint8_t> FilterHevcConfig(std::span<const uint8_t> data, const PictureBound& bound,
                                      size_t* kept) {
  *kept = 0;
  if (data.size() < 23 || (data[0] == 0 && data[1] == 0 && data[2] <= 1)) return {};
  std::vector<uint8_t> out(data.begin(), data.begin() + 23);
  size_t pos = 23;
  for (size_t i = 0, arrays = data[22]; i < arrays; ++i) {
    if (data.size() - pos < 3) {
      *kept = 0;
      return {};
    }
    const size_t countAt = out.size() + 1;
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
               data.begin() + static_cast<std::ptrdiff_t>(pos + 3));
    const size_t count = readBe(data, pos + 1, 2);
    pos += 3;
    size_t copied = 0;
    if (!copyRecordNals(data, pos, count, bound, &readH265Nal, &isH265Sps, out, kept, &copied)) {
      *kept = 0;
      return {};
    }
    out[countAt] = static_cast<uint8_t>(copied >> 8);
    out[countAt + 1] = static_cast<uint8_t>(copied);
  }
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  return out;
}

}  // namespace vf::gstreamer
