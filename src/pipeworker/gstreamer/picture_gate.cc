/*
 * Classifies video caps by media type and implements PictureGate, which checks each caps event and
 * each frame against a picture bound before the decoder sees it. OnCaps reads the caps' own size
 * and, for H.264 and H.265, their codec_data record. When the caps pass, it stores the format and
 * NAL length size that readFrame later uses to parse frames. A rejection sets waitForKey_, and
 * OnFrame then passes frames only from a key frame that fits. capsRejected_ holds every frame back
 * until caps pass.
 */
#include "pipeworker/gstreamer/picture_gate.h"

namespace vf::gstreamer {

InputFormat InputFormatOf(std::string_view mediaType) {
  if (mediaType == "video/x-vp8") return InputFormat::kVp8;
  if (mediaType == "video/x-vp9") return InputFormat::kVp9;
  if (mediaType == "video/x-h263") return InputFormat::kH263;
  if (mediaType == "video/x-h264") return InputFormat::kH264;
  if (mediaType == "video/x-h265") return InputFormat::kH265;
  return InputFormat::kUnknown;
}

std::string_view InputFormatName(InputFormat format) {
  switch (format) {
    case InputFormat::kVp8:
      return "VP8";
    case InputFormat::kVp9:
      return "VP9";
    case InputFormat::kH263:
      return "H.263";
    case InputFormat::kH264:
      return "H.264";
    case InputFormat::kH265:
      return "H.265";
    case InputFormat::kUnknown:
      break;
  }
  return "unknown";
}

GateVerdict PictureGate::OnCaps(const GateCaps& caps) {
  GateVerdict v;
  const InputFormat format = InputFormatOf(caps.mediaType);
  v.format = format;
  // Any stream-format other than byte-stream, such as avc or hvc1, means length-prefixed units. A
  // missing stream-format means start codes.
  const bool lengthPrefixed = !caps.streamFormat.empty() && caps.streamFormat != "byte-stream";
  int nalLengthSize = 0;
  bool sizeRejected = false;
  if (caps.width.has_value() && caps.height.has_value()) {
    const int64_t w = *caps.width;
    const int64_t h = *caps.height;
    // A negative size cannot describe a picture, so it is marked unreadable instead of converted.
    if (w < 0 || h < 0) {
      v.info.unreadable = true;
    } else {
      v.info.width = static_cast<uint64_t>(w);
      v.info.height = static_cast<uint64_t>(h);
      v.info.oversized = !bound_.Fits(v.info.width, v.info.height);
    }
    // Set only when both dimensions are given; caps with only one of them are not size-checked
    // here.
    sizeRejected = v.info.Rejected();
  }
  const bool record =
      !caps.codecData.empty() && (format == InputFormat::kH264 || format == InputFormat::kH265);
  // A record is read only when the caps' own size has not already rejected them. Its result
  // replaces the info, so the record's sets decide.
  if (!sizeRejected && record) {
    int recordLengthSize = 0;
    v.info = format == InputFormat::kH264
                 ? ReadAvcConfig(caps.codecData, bound_, &recordLengthSize)
                 : ReadHevcConfig(caps.codecData, bound_, &recordLengthSize);
    // Byte-stream caps keep 0, which means start codes, even when a record gives a length size.
    if (lengthPrefixed) nalLengthSize = recordLengthSize;
  }
  // Length-prefixed units without a record to say the length size: the
  // decoders assume 4 bytes.
  if (lengthPrefixed && nalLengthSize == 0) nalLengthSize = 4;
  if (v.info.Rejected()) {
    v.rejected = true;
    // Set even when the caps still pass with a filtered record, so frames resume only at a key
    // frame.
    waitForKey_ = true;
    rejected_.fetch_add(1, std::memory_order_relaxed);
    size_t kept = 0;
    if (!sizeRejected && record) {
      v.codecData = format == InputFormat::kH264 ? FilterAvcConfig(caps.codecData, bound_, &kept)
                                                 : FilterHevcConfig(caps.codecData, bound_, &kept);
    }
    // With no set kept or no record at all, the caps are dropped. format_ and nalLengthSize_ then
    // stay those of the last caps that passed.
    if (kept == 0 || v.codecData.empty()) {
      v.codecData.clear();
      v.pass = false;
      capsRejected_ = true;
      return v;
    }
  }
  // Reached by caps that fit and by rejected caps whose record was rebuilt. waitForKey_ is left
  // unchanged, so an earlier rejection still makes frames wait for a key frame.
  format_ = format;
  nalLengthSize_ = nalLengthSize;
  capsRejected_ = false;
  return v;
}

FrameInfo PictureGate::readFrame(std::span<const uint8_t> data) const {
  switch (format_) {
    case InputFormat::kVp8:
      return ReadVp8Frame(data, bound_);
    case InputFormat::kVp9:
      return ReadVp9Frame(data, bound_);
    case InputFormat::kH263:
      return ReadH263Picture(data, bound_);
    case InputFormat::kH264:
      return ReadH264AccessUnit(data, nalLengthSize_, bound_);
    case InputFormat::kH265:
      return ReadH265AccessUnit(data, nalLengthSize_, bound_);
    case InputFormat::kUnknown:
      break;
  }
  // Unknown input: nothing to check, and nothing to wait for.
  return FrameInfo{.key = true};
}

GateVerdict PictureGate::OnFrame(std::span<const uint8_t> data) {
  GateVerdict v;
  v.format = format_;
  // Frames after dropped caps count as skipped, not rejected, and are not parsed.
  if (capsRejected_) {
    v.pass = false;
    skipped_.fetch_add(1, std::memory_order_relaxed);
    return v;
  }
  v.info = readFrame(data);
  // Checked before the key-frame wait, so a second bomb in a row counts as rejected again rather
  // than skipped.
  if (v.info.Rejected()) {
    v.pass = false;
    v.rejected = true;
    waitForKey_ = true;
    rejected_.fetch_add(1, std::memory_order_relaxed);
    return v;
  }
  if (waitForKey_ && !v.info.key) {
    v.pass = false;
    skipped_.fetch_add(1, std::memory_order_relaxed);
    return v;
  }
  waitForKey_ = false;
  return v;
}

}  // namespace vf::gstreamer
