#include "configs/gstconfig.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace vf::configs {
namespace {

// Every input half's UDP source binds the loopback address only: its one
// sender is the service's relay on this host, and on any other address
// whoever reaches the machine could feed the pipeline past the relay.
constexpr std::string_view kInputHalfWithImagefreeze =
    "rtpbin name=rtpbin udpsrc name=udpsrc address=127.0.0.1 port={inPort} "
    "caps=application/x-rtp,media=(string)video,clock-rate=(int){clockRate},encoding-name={"
    "inEncoding} ! rtpbin. rtpbin. ! {rtpdepay} name=rtpdepay ! {decoder} name=decoder ! queue ! "
    "imagefreeze allow-replace=true is-live=true ! videoconvert ! videoscale add-borders=true ! "
    "videorate ! "
    "video/x-raw,width={outWidth},height={outHeight},pixel-aspect-ratio=1/1,framerate={"
    "outFramerate}/1 ! queue ! ";

constexpr std::string_view kInputHalf =
    "rtpbin name=rtpbin udpsrc name=udpsrc address=127.0.0.1 port={inPort} "
    "caps=application/x-rtp,media=(string)video,clock-rate=(int){clockRate},encoding-name={"
    "inEncoding} ! rtpbin. rtpbin. ! {rtpdepay} name=rtpdepay ! {decoder} name=decoder ! queue ! "
    "videoconvert ! videoscale add-borders=true ! videorate ! "
    "video/x-raw,width={outWidth},height={outHeight},pixel-aspect-ratio=1/1,framerate={"
    "outFramerate}/1 ! queue ! ";

// The realtime input half: a 20 ms jitter buffer (enough for loopback and a
// LAN, far below the 200 ms default), decoders without frame threading (each
// frame thread holds back one frame), and short leaky queues, so a late or
// slow stage drops the oldest picture instead of delaying every later one.
// Scaling is bilinear. videorate only drops (drop-only): a plain videorate
// holds each picture until the next one arrives, one frame interval late.
// Dropping never raises the rate, and decoders of RTP input announce no rate
// (0/1), so capssetter states the requested rate ahead of the scaler (which
// must still see the decoder's aspect ratio); an input slower than that is
// passed on as it comes, not filled with copies. Image-freeze adds the worker's
// vfrepeatlast after the rate stage: it passes each picture on the moment it
// comes and repeats the last one at the requested rate only once none came for
// one and a half frame intervals (a paused input). After the rate stage, its
// repeats are never counted against the rate (drop-only videorate allows as
// many pictures as the stream's time holds frame intervals, so repeats ahead of
// it would make it drop later pictures), they cost no conversion or scaling,
// and the size they are sent at never changes. The standard texts' imagefreeze
// is-live=true sends on its own clock-timed schedule and takes the picture for
// each slot before waiting for it: every new picture waited one to two frame
// intervals, and of two pictures within one slot the first was lost.
// Depayloaders that can ask for a key frame on packet loss do so, and pass the
// damaged frames on: the decoder shows them until the sender's key frame
// repairs the picture (the worker keeps one request in flight), where waiting
// for that key frame would stop the picture instead.
constexpr std::string_view kRealtimeInputHalfWithImagefreeze =
    "rtpbin name=rtpbin latency=20 udpsrc name=udpsrc address=127.0.0.1 port={inPort} "
    "caps=application/x-rtp,media=(string)video,clock-rate=(int){clockRate},encoding-name={"
    "inEncoding} ! rtpbin. rtpbin. ! {rtpdepay} name=rtpdepay{depayOptions} ! {decoder} "
    "name=decoder{decoderOptions} ! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 "
    "leaky=downstream "
    "! capssetter caps=video/x-raw,framerate=(fraction){outFramerate}/1 ! videoconvert ! "
    "videoscale add-borders=true method=bilinear ! videorate drop-only=true ! "
    "video/x-raw,width={outWidth},height={outHeight},pixel-aspect-ratio=1/1,framerate={"
    "outFramerate}/1 ! vfrepeatlast framerate={outFramerate}/1 ! queue max-size-buffers=2 "
    "max-size-bytes=0 max-size-time=0 leaky=downstream ! ";

constexpr std::string_view kRealtimeInputHalf =
    "rtpbin name=rtpbin latency=20 udpsrc name=udpsrc address=127.0.0.1 port={inPort} "
    "caps=application/x-rtp,media=(string)video,clock-rate=(int){clockRate},encoding-name={"
    "inEncoding} ! rtpbin. rtpbin. ! {rtpdepay} name=rtpdepay{depayOptions} ! {decoder} "
    "name=decoder{decoderOptions} ! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 "
    "leaky=downstream "
    "! capssetter caps=video/x-raw,framerate=(fraction){outFramerate}/1 ! videoconvert ! "
    "videoscale add-borders=true method=bilinear ! videorate drop-only=true ! "
    "video/x-raw,width={outWidth},height={outHeight},pixel-aspect-ratio=1/1,framerate={"
    "outFramerate}/1 ! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 "
    "leaky=downstream ! ";

struct InputCodec {
  std::string_view encoding;
  std::string_view depayloader;
  std::string_view decoder;
  std::string_view realtimeDepayOptions;    // written right after the depayloader's name
  std::string_view realtimeDecoderOptions;  // written right after the decoder's name
};

// Indexed by codec value. H.263+ input is decoded by avdec_h263: the
// depayloader announces its output as h263version=h263, which avdec_h263p
// refuses, while avdec_h263 decodes every H.263+ picture.
// The realtime options keep libav decoders to slice threads (frame threads
// delay the output by one frame per thread); the H.263 decoder has no
// threads to set. The H.263 and H.265 depayloaders cannot ask for key frames.
constexpr std::array<InputCodec, 7> kInputCodecs = {{
    {"H263", "rtph263depay", "avdec_h263", "", ""},
    {"H264", "rtph264depay", "avdec_h264", " request-keyframe=true", " thread-type=slice"},
    {"H265", "rtph265depay", "avdec_h265", "", " thread-type=slice"},
    {"VP8", "rtpvp8depay", "vp8dec", " request-keyframe=true", " threads=1"},
    {"H263-1998", "rtph263pdepay", "avdec_h263", "", ""},
    {"H264", "rtph264depay", "avdec_h264", " request-keyframe=true", " thread-type=slice"},
    {"VP9", "rtpvp9depay", "vp9dec", " request-keyframe=true", " threads=2"},
}};

struct OutputCodec {
  std::string_view tail;
  bool bitsPerSecond;  // bitrate written as kbit/s x 1000
};

// Indexed by codec value. The H.263+ RTP caps name annex F: without an annex
// the payloader accepts plain H.263 only and refuses avenc_h263p's output.
constexpr std::array<OutputCodec, 7> kOutputCodecs = {{
    {"avenc_h263 name=encoder bitrate={outBitrate} ! video/x-h263,h263version=h263 ! rtph263pay "
     "pt={outPayload} ! "
     "application/x-rtp,media=(string)video,clock-rate=(int){clockRate},ssrc=(uint){outSSRC},"
     "encoding-name=(string)H263 ! udpsink name=udpsink host={outIP} port={outPort}",
     true},
    {"x264enc name=encoder speed-preset=ultrafast tune=zerolatency bitrate={outBitrate} aud=false "
     "key-int-max=108000 vbv-buf-capacity=200 option-string=slice-max-size=1300:scenecut=100 ! "
     "video/x-h264,profile=baseline ! rtph264pay pt={outPayload} ! "
     "application/x-rtp,media=(string)video,clock-rate=(int){clockRate},ssrc=(uint){outSSRC},"
     "encoding-name=(string)H264 ! udpsink name=udpsink host={outIP} port={outPort}",
     false},
    {"x265enc name=encoder speed-preset=ultrafast tune=zerolatency bitrate={outBitrate} ! "
     "video/x-h265 ! rtph265pay pt={outPayload} ! "
     "application/x-rtp,media=(string)video,clock-rate=(int){clockRate},ssrc=(uint){outSSRC},"
     "encoding-name=(string)H265 ! udpsink name=udpsink host={outIP} port={outPort}",
     false},
    {"vp8enc name=encoder end-usage=cbr target-bitrate={outBitrate} deadline=1 min-quantizer=40 "
     "max-quantizer=60 ! rtpvp8pay pt={outPayload} ! "
     "application/x-rtp,media=(string)video,clock-rate=(int){clockRate},ssrc=(uint){outSSRC},"
     "encoding-name=(string)VP8 ! udpsink name=udpsink host={outIP} port={outPort}",
     true},
    {"avenc_h263p name=encoder bitrate={outBitrate} ! video/x-h263,h263version=h263p ! "
     "rtph263ppay pt={outPayload} ! "
     "application/x-rtp,media=(string)video,clock-rate=(int){clockRate},ssrc=(uint){outSSRC},"
     "encoding-name=(string)H263-1998,f=(string)1 ! udpsink name=udpsink host={outIP} "
     "port={outPort}",
     true},
    {"x264enc name=encoder speed-preset=ultrafast tune=zerolatency bitrate={outBitrate} aud=false "
     "key-int-max=108000 vbv-buf-capacity=200 option-string=slice-max-size=1300:scenecut=100 ! "
     "video/x-h264,profile=high ! rtph264pay pt={outPayload} ! "
     "application/x-rtp,media=(string)video,clock-rate=(int){clockRate},ssrc=(uint){outSSRC},"
     "encoding-name=(string)H264 ! udpsink name=udpsink host={outIP} port={outPort}",
     false},
    {"vp9enc name=encoder end-usage=cbr target-bitrate={outBitrate} deadline=2 min-quantizer=40 "
     "max-quantizer=60 ! rtpvp9pay pt={outPayload} ! "
     "application/x-rtp,media=(string)video,clock-rate=(int){clockRate},ssrc=(uint){outSSRC},"
     "encoding-name=(string)VP9 ! udpsink name=udpsink host={outIP} port={outPort}",
     true},
}};

// Indexed by codec value. The realtime tails send each packet as soon as it
// is made (udpsink sync=false: the pipeline latency is not waited out again
// before sending), encode on one thread without look-ahead or reordering, and
// hold the bitrate with a short rate buffer: x264 CBR with a 150 ms VBV and,
// as its ultrafast preset has it, no in-loop deblocking (any "deblock=" in the
// option string switches it on: it costs CPU and, at these bitrates, SSIM); x265
// with a VBV of 150 ms of the requested rate ({outVbvBuffer}) whose ceiling
// ({outVbvMaxrate}) is twice that rate: the worker can change only the
// bitrate, not the option string, and a ceiling at the rate itself would hold
// every later raise at the starting rate; libvpx CBR with 1 s/0.5 s/0.6 s buffers, quantizers 4..56
// (the standard 40..60 caps the quality at any bitrate) and the fastest real-time speed that holds
// the frame rate. VP8's speed is negative, so fixed: a positive one makes libvpx slow down until
// each frame takes a share of its frame time, costing more CPU the more is free.
constexpr std::array<OutputCodec, 7> kRealtimeOutputCodecs = {{
    {"avenc_h263 name=encoder bitrate={outBitrate} ! video/x-h263,h263version=h263 ! rtph263pay "
     "pt={outPayload} ! "
     "application/x-rtp,media=(string)video,clock-rate=(int){clockRate},ssrc=(uint){outSSRC},"
     "encoding-name=(string)H263 ! udpsink name=udpsink host={outIP} port={outPort} sync=false",
     true},
    {"x264enc name=encoder speed-preset=ultrafast tune=zerolatency pass=cbr bitrate={outBitrate} "
     "vbv-buf-capacity=150 threads=1 aud=false key-int-max=108000 "
     "option-string=slice-max-size=1300:scenecut=100 ! "
     "video/x-h264,profile=baseline ! rtph264pay pt={outPayload} ! "
     "application/x-rtp,media=(string)video,clock-rate=(int){clockRate},ssrc=(uint){outSSRC},"
     "encoding-name=(string)H264 ! udpsink name=udpsink host={outIP} port={outPort} sync=false",
     false},
    {"x265enc name=encoder speed-preset=ultrafast tune=zerolatency bitrate={outBitrate} "
     "option-string=vbv-maxrate={outVbvMaxrate}:vbv-bufsize={outVbvBuffer}:pools=1:"
     "frame-threads=1 ! video/x-h265 ! rtph265pay pt={outPayload} ! "
     "application/x-rtp,media=(string)video,clock-rate=(int){clockRate},ssrc=(uint){outSSRC},"
     "encoding-name=(string)H265 ! udpsink name=udpsink host={outIP} port={outPort} sync=false",
     false},
    {"vp8enc name=encoder end-usage=cbr target-bitrate={outBitrate} deadline=1 cpu-used=-8 "
     "min-quantizer=4 max-quantizer=56 lag-in-frames=0 threads=1 buffer-size=1000 "
     "buffer-initial-size=500 buffer-optimal-size=600 undershoot=95 ! rtpvp8pay pt={outPayload} "
     "! application/x-rtp,media=(string)video,clock-rate=(int){clockRate},ssrc=(uint){outSSRC},"
     "encoding-name=(string)VP8 ! udpsink name=udpsink host={outIP} port={outPort} sync=false",
     true},
    {"avenc_h263p name=encoder bitrate={outBitrate} ! video/x-h263,h263version=h263p ! "
     "rtph263ppay pt={outPayload} ! "
     "application/x-rtp,media=(string)video,clock-rate=(int){clockRate},ssrc=(uint){outSSRC},"
     "encoding-name=(string)H263-1998,f=(string)1 ! udpsink name=udpsink host={outIP} "
     "port={outPort} sync=false",
     true},
    {"x264enc name=encoder speed-preset=ultrafast tune=zerolatency pass=cbr bitrate={outBitrate} "
     "vbv-buf-capacity=150 threads=1 aud=false key-int-max=108000 "
     "option-string=slice-max-size=1300:scenecut=100 ! "
     "video/x-h264,profile=high ! rtph264pay pt={outPayload} ! "
     "application/x-rtp,media=(string)video,clock-rate=(int){clockRate},ssrc=(uint){outSSRC},"
     "encoding-name=(string)H264 ! udpsink name=udpsink host={outIP} port={outPort} sync=false",
     false},
    {"vp9enc name=encoder end-usage=cbr target-bitrate={outBitrate} deadline=1 cpu-used=8 "
     "min-quantizer=4 max-quantizer=56 lag-in-frames=0 threads=2 row-mt=true buffer-size=1000 "
     "buffer-initial-size=500 buffer-optimal-size=600 undershoot=95 ! rtpvp9pay pt={outPayload} "
     "! application/x-rtp,media=(string)video,clock-rate=(int){clockRate},ssrc=(uint){outSSRC},"
     "encoding-name=(string)VP9 ! udpsink name=udpsink host={outIP} port={outPort} sync=false",
     true},
}};

bool knownCodec(int32_t codec) {
  return codec >= 0 && static_cast<size_t>(codec) < kInputCodecs.size();
}

void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
  for (size_t pos = text.find(placeholder); pos != std::string::npos;
       pos = text.find(placeholder, pos + value.size())) {
    text.replace(pos, placeholder.size(), value);
  }
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) {
    return false;
  }
  if (host.back() == '.') {
    host.remove_suffix(1);
  }
  while (true) {
    const size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!isHostNameChar(c)) {
        return false;
      }
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    host.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string BuildGstCommand(const vidforge::Quality& quality, int32_t inCodec, int32_t outCodec,
                            int64_t inPort, int64_t outPort, int64_t outPayload, int64_t outSSRC,
                            int64_t clockRate, bool useImagefreeze, std::string_view outIP,
                            MediaProfile profile) {
  const bool realtime = profile == MediaProfile::kRealtime;
  InputCodec in{};
  if (knownCodec(inCodec)) {
    in = kInputCodecs[static_cast<size_t>(inCodec)];
  }

  std::string text;
  if (realtime) {
    text = useImagefreeze ? kRealtimeInputHalfWithImagefreeze : kRealtimeInputHalf;
  } else {
    text = useImagefreeze ? kInputHalfWithImagefreeze : kInputHalf;
  }

  int32_t bitrate = quality.bitratekbitsec();
  // The x265 rate buffer: 150 ms of the requested rate in kbit and a ceiling
  // of twice that rate, each at least 1 (x265 takes 0 as no buffer).
  const int64_t vbvBuffer = std::max<int64_t>(1, int64_t{bitrate} * 150 / 1000);
  const int64_t vbvMaxrate = std::max<int64_t>(1, int64_t{bitrate} * 2);
  if (knownCodec(outCodec)) {
    const OutputCodec& out =
        (realtime ? kRealtimeOutputCodecs : kOutputCodecs)[static_cast<size_t>(outCodec)];
    text.append(out.tail);
    if (out.bitsPerSecond) {
      // Wraps like a signed 32-bit multiplication.
      bitrate = static_cast<int32_t>(static_cast<uint32_t>(bitrate) * 1000u);
    }
  }

  const std::pair<std::string_view, std::string> values[] = {
      {"{inPort}", std::to_string(inPort)},
      {"{inEncoding}", std::string(in.encoding)},
      {"{clockRate}", std::to_string(clockRate)},
      {"{rtpdepay}", std::string(in.depayloader)},
      {"{decoder}", std::string(in.decoder)},
      {"{depayOptions}", std::string(in.realtimeDepayOptions)},
      {"{decoderOptions}", std::string(in.realtimeDecoderOptions)},
      {"{outWidth}", std::to_string(quality.width())},
      {"{outHeight}", std::to_string(quality.height())},
      {"{outFramerate}", std::to_string(quality.framerate())},
      {"{outBitrate}", std::to_string(bitrate)},
      {"{outVbvBuffer}", std::to_string(vbvBuffer)},
      {"{outVbvMaxrate}", std::to_string(vbvMaxrate)},
      {"{outPayload}", std::to_string(outPayload)},
      {"{outSSRC}", std::to_string(outSSRC)},
      {"{outIP}", std::string(outIP)},
      {"{outPort}", std::to_string(outPort)},
  };
  for (const auto& [placeholder, value] : values) {
    replaceAll(text, placeholder, value);
  }
  return text;
}

bool IsValidHostAddress(std::string_view host) {
  // A NUL would end the text inet_pton reads and let the rest through.
  if (host.empty() || host.size() > 253 || host.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return true;
  }
  return isHostName(host);
}

}  // namespace vf::configs
