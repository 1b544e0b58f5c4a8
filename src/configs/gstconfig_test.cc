/*
 * Tests the pipeline-text builder and the host check. The standard profile is pinned by whole
 * texts for chosen codec pairs; most other tests build two texts that differ in one argument and
 * edit one into the other (inserting a stage, swapping the profile, blanking the input elements),
 * so any other difference fails. Realtime texts are checked by searching for the tuned stages, the
 * element names and bitrate units the worker uses, and for left-over placeholders. Host tests list
 * strings that must be admitted or refused, including ones with embedded NUL bytes and at the
 * length limits.
 */
#include "configs/gstconfig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vf::configs {
namespace {

// The codec values are held as int32 so the tests call the builder with the same type a request
// carries; kAllCodecs lists the seven named codecs, and loops over it cover every input and output
// choice.
constexpr int32_t kH263 = vidforge::H263;
constexpr int32_t kH264 = vidforge::H264;
constexpr int32_t kH265 = vidforge::H265;
constexpr int32_t kVP8 = vidforge::VP8;
constexpr int32_t kH263P = vidforge::H263P;
constexpr int32_t kH264HP = vidforge::H264HP;
constexpr int32_t kVP9 = vidforge::VP9;
constexpr int32_t kAllCodecs[] = {kH263, kH264, kH265, kVP8, kH263P, kH264HP, kVP9};

// Fields in the order MakeQuality applies them: width, height, bitrate in kbit/s, frame rate.
struct QualityValues {
  int32_t width, height, bitrate, framerate;
};

// Builds the protobuf Quality from which the builder reads width, height, bitrate and frame rate.
vidforge::Quality MakeQuality(QualityValues v) {
  vidforge::Quality q;
  q.set_width(v.width);
  q.set_height(v.height);
  q.set_bitratekbitsec(v.bitrate);
  q.set_framerate(v.framerate);
  return q;
}

// Fields follow BuildGstCommand's parameters in order; the profile is left at its default, so
// every expected text is a standard one.
struct FullTextCase {
  const char* name;
  QualityValues quality;
  int32_t inCodec, outCodec;
  int64_t inPort, outPort, payload, ssrc, clockRate;
  bool imagefreeze;
  const char* ip;
  const char* expected;
};

// Whole texts for representative pairs: every tail, every input row, both
// input halves, zero and sign-widened numbers, unknown codecs.
const FullTextCase kFullTexts[] = {
    {"VP8 in, H264 out",
     {640, 360, 800, 25},
     kVP8,
     kH264,
     30002,
     40000,
     96,
     1234,
     90000,
     false,
     "10.0.0.5",
     "rtpbin name=rtpbin udpsrc name=udpsrc address=127.0.0.1 port=30002 "
     "caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=VP8 ! "
     "rtpbin. rtpbin. ! "
     "rtpvp8depay name=rtpdepay ! "
     "vp8dec name=decoder ! "
     "queue ! "
     "videoconvert ! "
     "videoscale add-borders=true ! "
     "videorate ! "
     "video/x-raw,width=640,height=360,pixel-aspect-ratio=1/1,framerate=25/1 ! "
     "queue ! "
     "x264enc name=encoder speed-preset=ultrafast tune=zerolatency bitrate=800 aud=false "
     "key-int-max=108000 vbv-buf-capacity=200 option-string=slice-max-size=1300:scenecut=100 ! "
     "video/x-h264,profile=baseline ! "
     "rtph264pay pt=96 ! "
     "application/"
     "x-rtp,media=(string)video,clock-rate=(int)90000,ssrc=(uint)1234,encoding-name=(string)H264 ! "
     "udpsink name=udpsink host=10.0.0.5 port=40000"},
    {"H263 in, H263 out",
     {352, 288, 1500, 30},
     kH263,
     kH263,
     5000,
     6000,
     34,
     static_cast<int32_t>(3000000000u),
     90000,
     true,
     "192.168.1.20",
     "rtpbin name=rtpbin udpsrc name=udpsrc address=127.0.0.1 port=5000 "
     "caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=H263 ! "
     "rtpbin. rtpbin. ! "
     "rtph263depay name=rtpdepay ! "
     "avdec_h263 name=decoder ! "
     "queue ! "
     "imagefreeze allow-replace=true is-live=true ! "
     "videoconvert ! "
     "videoscale add-borders=true ! "
     "videorate ! "
     "video/x-raw,width=352,height=288,pixel-aspect-ratio=1/1,framerate=30/1 ! "
     "queue ! "
     "avenc_h263 name=encoder bitrate=1500000 ! "
     "video/x-h263,h263version=h263 ! "
     "rtph263pay pt=34 ! "
     "application/"
     "x-rtp,media=(string)video,clock-rate=(int)90000,ssrc=(uint)-1294967296,encoding-name=(string)"
     "H263 ! "
     "udpsink name=udpsink host=192.168.1.20 port=6000"},
    {"H265 in, H265 out",
     {1280, 720, 2000, 30},
     kH265,
     kH265,
     1,
     65535,
     127,
     1,
     90000,
     true,
     "media.example.com",
     "rtpbin name=rtpbin udpsrc name=udpsrc address=127.0.0.1 port=1 "
     "caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=H265 ! "
     "rtpbin. rtpbin. ! "
     "rtph265depay name=rtpdepay ! "
     "avdec_h265 name=decoder ! "
     "queue ! "
     "imagefreeze allow-replace=true is-live=true ! "
     "videoconvert ! "
     "videoscale add-borders=true ! "
     "videorate ! "
     "video/x-raw,width=1280,height=720,pixel-aspect-ratio=1/1,framerate=30/1 ! "
     "queue ! "
     "x265enc name=encoder speed-preset=ultrafast tune=zerolatency bitrate=2000 ! "
     "video/x-h265 ! "
     "rtph265pay pt=127 ! "
     "application/"
     "x-rtp,media=(string)video,clock-rate=(int)90000,ssrc=(uint)1,encoding-name=(string)H265 ! "
     "udpsink name=udpsink host=media.example.com port=65535"},
    {"H264HP in, VP9 out",
     {320, 240, 300, 15},
     kH264HP,
     kVP9,
     20000,
     20002,
     98,
     2147483647,
     90000,
     false,
     "::1",
     "rtpbin name=rtpbin udpsrc name=udpsrc address=127.0.0.1 port=20000 "
     "caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=H264 ! "
     "rtpbin. rtpbin. ! "
     "rtph264depay name=rtpdepay ! "
     "avdec_h264 name=decoder ! "
     "queue ! "
     "videoconvert ! "
     "videoscale add-borders=true ! "
     "videorate ! "
     "video/x-raw,width=320,height=240,pixel-aspect-ratio=1/1,framerate=15/1 ! "
     "queue ! "
     "vp9enc name=encoder end-usage=cbr target-bitrate=300000 deadline=2 min-quantizer=40 "
     "max-quantizer=60 ! "
     "rtpvp9pay pt=98 ! "
     "application/"
     "x-rtp,media=(string)video,clock-rate=(int)90000,ssrc=(uint)2147483647,encoding-name=(string)"
     "VP9 ! "
     "udpsink name=udpsink host=::1 port=20002"},
    {"H264 in, H264HP out",
     {0, 0, 0, 0},
     kH264,
     kH264HP,
     0,
     0,
     0,
     0,
     90000,
     true,
     "127.0.0.1",
     "rtpbin name=rtpbin udpsrc name=udpsrc address=127.0.0.1 port=0 "
     "caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=H264 ! "
     "rtpbin. rtpbin. ! "
     "rtph264depay name=rtpdepay ! "
     "avdec_h264 name=decoder ! "
     "queue ! "
     "imagefreeze allow-replace=true is-live=true ! "
     "videoconvert ! "
     "videoscale add-borders=true ! "
     "videorate ! "
     "video/x-raw,width=0,height=0,pixel-aspect-ratio=1/1,framerate=0/1 ! "
     "queue ! "
     "x264enc name=encoder speed-preset=ultrafast tune=zerolatency bitrate=0 aud=false "
     "key-int-max=108000 vbv-buf-capacity=200 option-string=slice-max-size=1300:scenecut=100 ! "
     "video/x-h264,profile=high ! "
     "rtph264pay pt=0 ! "
     "application/"
     "x-rtp,media=(string)video,clock-rate=(int)90000,ssrc=(uint)0,encoding-name=(string)H264 ! "
     "udpsink name=udpsink host=127.0.0.1 port=0"},
    {"VP9 in, VP8 out",
     {640, 480, 1000, 25},
     kVP9,
     kVP8,
     31000,
     31002,
     100,
     -1,
     48000,
     true,
     "fe80::1",
     "rtpbin name=rtpbin udpsrc name=udpsrc address=127.0.0.1 port=31000 "
     "caps=application/x-rtp,media=(string)video,clock-rate=(int)48000,encoding-name=VP9 ! "
     "rtpbin. rtpbin. ! "
     "rtpvp9depay name=rtpdepay ! "
     "vp9dec name=decoder ! "
     "queue ! "
     "imagefreeze allow-replace=true is-live=true ! "
     "videoconvert ! "
     "videoscale add-borders=true ! "
     "videorate ! "
     "video/x-raw,width=640,height=480,pixel-aspect-ratio=1/1,framerate=25/1 ! "
     "queue ! "
     "vp8enc name=encoder end-usage=cbr target-bitrate=1000000 deadline=1 min-quantizer=40 "
     "max-quantizer=60 ! "
     "rtpvp8pay pt=100 ! "
     "application/"
     "x-rtp,media=(string)video,clock-rate=(int)48000,ssrc=(uint)-1,encoding-name=(string)VP8 ! "
     "udpsink name=udpsink host=fe80::1 port=31002"},
    {"H263P in, H263P out",
     {352, 288, 512, 25},
     kH263P,
     kH263P,
     32000,
     32002,
     96,
     555,
     90000,
     false,
     "host-1.local",
     "rtpbin name=rtpbin udpsrc name=udpsrc address=127.0.0.1 port=32000 "
     "caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=H263-1998 ! "
     "rtpbin. rtpbin. ! "
     "rtph263pdepay name=rtpdepay ! "
     "avdec_h263 name=decoder ! "
     "queue ! "
     "videoconvert ! "
     "videoscale add-borders=true ! "
     "videorate ! "
     "video/x-raw,width=352,height=288,pixel-aspect-ratio=1/1,framerate=25/1 ! "
     "queue ! "
     "avenc_h263p name=encoder bitrate=512000 ! "
     "video/x-h263,h263version=h263p ! "
     "rtph263ppay pt=96 ! "
     "application/"
     "x-rtp,media=(string)video,clock-rate=(int)90000,ssrc=(uint)555,encoding-name=(string)H263-"
     "1998,f=(string)1 ! "
     "udpsink name=udpsink host=host-1.local port=32002"},
    {"unknown in, unknown out",
     {640, 360, 700, 25},
     7,
     -1,
     33000,
     33002,
     96,
     7,
     90000,
     true,
     "10.1.2.3",
     "rtpbin name=rtpbin udpsrc name=udpsrc address=127.0.0.1 port=33000 "
     "caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name= ! "
     "rtpbin. rtpbin. ! "
     " name=rtpdepay ! "
     " name=decoder ! "
     "queue ! "
     "imagefreeze allow-replace=true is-live=true ! "
     "videoconvert ! "
     "videoscale add-borders=true ! "
     "videorate ! "
     "video/x-raw,width=640,height=360,pixel-aspect-ratio=1/1,framerate=25/1 ! "
     "queue ! "},
};

// Worked values in the table: the H263 case's SSRC 3000000000 as int32 is 3000000000 - 4294967296
// = -1294967296 and is written with its sign, and its 1500 kbit/s becomes bitrate=1500000; input 7
// and output -1 give empty encoding, depayloader and decoder names and no tail, so that text ends
// at the second queue.
TEST(BuildGstCommandTest, FullTexts) {
  for (const auto& c : kFullTexts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildGstCommand(MakeQuality(c.quality), c.inCodec, c.outCodec, c.inPort, c.outPort,
                              c.payload, c.ssrc, c.clockRate, c.imagefreeze, c.ip),
              c.expected);
  }
}

// Fixes every argument but the codecs, bitrate and image-freeze switch and leaves the profile at
// its default, so two calls that differ in one of these differ only where that argument acts.
std::string Build(int32_t in, int32_t out, int32_t bitrate, bool imagefreeze = true) {
  return BuildGstCommand(MakeQuality({640, 360, bitrate, 25}), in, out, 30002, 40000, 96, 1234,
                         90000, imagefreeze, "10.0.0.5");
}

// The spaces around each pattern matter: the leading one keeps " bitrate=" from matching inside
// target-bitrate, and the trailing one keeps 1500 from matching the start of 1500000.
TEST(BuildGstCommandTest, BitrateUnitFollowsOutputCodec) {
  const struct {
    int32_t codec;
    const char* written;
  } cases[] = {
      {kH264, " bitrate=1500 "},          {kH264HP, " bitrate=1500 "},
      {kH265, " bitrate=1500 "},          {kH263, " bitrate=1500000 "},
      {kH263P, " bitrate=1500000 "},      {kVP8, " target-bitrate=1500000 "},
      {kVP9, " target-bitrate=1500000 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::string text = Build(kVP8, c.codec, 1500);
    EXPECT_NE(text.find(c.written), std::string::npos) << text;
  }
}

// Worked products: 2147484 x 1000 = 2147484000, minus 2^32 gives -2147483296; 2147483647 x 1000 =
// 1000 x 2^31 - 1000, and 1000 x 2^31 is a multiple of 2^32, leaving -1000; -2^31 x 1000 is -500 x
// 2^32, leaving 0.
TEST(BuildGstCommandTest, BitrateProductWrapsAsSigned32Bit) {
  const struct {
    int32_t kbit;
    const char* written;
  } cases[] = {
      {2147483, "bitrate=2147483000 "},   // largest product that fits
      {2147484, "bitrate=-2147483296 "},  // first one that wraps
      {2147483647, "bitrate=-1000 "},    {-2147483647 - 1, "bitrate=0 "}, {-5, "bitrate=-5000 "},
  };
  // These four outputs are the ones written in bit/s; each runs through every wrapping case.
  for (int32_t codec : {kH263, kVP8, kH263P, kVP9}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "codec " << codec << " kbit " << c.kbit);
      const std::string text = Build(kH264, codec, c.kbit);
      EXPECT_NE(text.find(c.written), std::string::npos) << text;
    }
  }
  // Outputs in kbit/s keep the value, also the extreme ones.
  EXPECT_NE(Build(kH264, kH264, 2147483647).find(" bitrate=2147483647 "), std::string::npos);
  // H.264 and H.265 outputs pass the kbit/s value through untouched, so neither extreme is
  // multiplied or wrapped.
  EXPECT_NE(Build(kH264, kH265, -2147483647 - 1).find(" bitrate=-2147483648 "), std::string::npos);
}

TEST(BuildGstCommandTest, UnknownOutputCodecGivesTheInputHalfAlone) {
  // Values past both ends, including the most negative int32, must all miss the output table; the
  // expected text is the standard input half without image-freeze, ending in its trailing "queue !
  // ".
  for (int32_t out : {7, -1, 1000, -2147483647 - 1}) {
    SCOPED_TRACE(out);
    const std::string text = Build(kVP8, out, 800, false);
    EXPECT_EQ(text,
              "rtpbin name=rtpbin udpsrc name=udpsrc address=127.0.0.1 port=30002 "
              "caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=VP8 "
              "! rtpbin. rtpbin. ! rtpvp8depay name=rtpdepay ! vp8dec name=decoder ! queue ! "
              "videoconvert ! videoscale add-borders=true ! videorate ! "
              "video/x-raw,width=640,height=360,pixel-aspect-ratio=1/1,framerate=25/1 ! queue ! ");
  }
}

TEST(BuildGstCommandTest, UnknownInputCodecLeavesInputElementsEmpty) {
  const std::string known = Build(kH264, kVP8, 800);
  // 2147483647 checks the upper end and -1 the lower; the expected text is the H264-input text
  // with its three codec-specific names blanked.
  for (int32_t in : {7, -1, 2147483647}) {
    SCOPED_TRACE(in);
    std::string expected = known;
    // The input caps write encoding-name without a type, unlike the output caps'
    // encoding-name=(string), so the first match of "encoding-name=H264 " is the input one.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"encoding-name=H264 ", "encoding-name= "},
             {"rtph264depay name", " name"},
             {"avdec_h264 name", " name"}}) {
      const size_t at = expected.find(from);
      // Stops if a pattern is missing, so an edit that found nothing cannot pass as an unchanged
      // text.
      ASSERT_NE(at, std::string::npos);
      expected.replace(at, from.size(), to);
    }
    EXPECT_EQ(Build(in, kVP8, 800), expected);
  }
}

// Runs all 49 input/output pairs; the freeze text must equal the plain text with the stage added
// right after the decoder's queue, so the switch changes nothing else.
TEST(BuildGstCommandTest, ImagefreezeSwitchOnlyInsertsItsStageAfterTheFirstQueue) {
  constexpr std::string_view kStage = "imagefreeze allow-replace=true is-live=true ! ";
  for (int32_t in : kAllCodecs) {
    for (int32_t out : kAllCodecs) {
      SCOPED_TRACE(testing::Message() << "in " << in << " out " << out);
      const std::string on = Build(in, out, 800, true);
      std::string off = Build(in, out, 800, false);
      const size_t afterQueue = off.find("name=decoder ! queue ! ");
      ASSERT_NE(afterQueue, std::string::npos);
      off.insert(afterQueue + std::string_view("name=decoder ! queue ! ").size(), kStage);
      EXPECT_EQ(on, off);
    }
  }
}

TEST(BuildGstCommandTest, H264AndH264HPDifferOnlyWhereTheyShould) {
  // As inputs they are received the same way.
  for (int32_t out : kAllCodecs) {
    // Both H.264 input rows hold the same encoding name, depayloader and decoder, so the whole
    // texts match for every output.
    EXPECT_EQ(Build(kH264, out, 800), Build(kH264HP, out, 800)) << out;
  }
  // As outputs only the profile differs.
  std::string baseline = Build(kVP8, kH264, 800);
  // The two H.264 outputs differ only in the caps profile after the encoder, so swapping that one
  // word must give the high-profile text.
  const size_t at = baseline.find("profile=baseline");
  ASSERT_NE(at, std::string::npos);
  baseline.replace(at, std::string_view("profile=baseline").size(), "profile=high");
  EXPECT_EQ(baseline, Build(kVP8, kH264HP, 800));
}

TEST(BuildGstCommandTest, ClockRateIsWrittenIntoInputAndOutputCaps) {
  for (int32_t out : kAllCodecs) {
    const std::string text = BuildGstCommand(MakeQuality({640, 360, 800, 25}), kVP8, out, 1, 2, 96,
                                             1234, 12345, true, "10.0.0.5");
    // Counting exact matches, trailing comma included, expects the rate once in the udpsrc caps
    // and once in the RTP caps after the payloader, for every output tail.
    size_t count = 0;
    for (size_t at = text.find("clock-rate=(int)12345,"); at != std::string::npos;
         at = text.find("clock-rate=(int)12345,", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 2u) << text;
  }
}

// Like Build but with the profile passed explicitly, so realtime and standard texts can be built
// from the same values.
std::string BuildWith(MediaProfile profile, int32_t in, int32_t out, int32_t bitrate,
                      bool imagefreeze) {
  return BuildGstCommand(MakeQuality({640, 360, bitrate, 25}), in, out, 30002, 40000, 96, 1234,
                         90000, imagefreeze, "10.0.0.5", profile);
}

// Under realtime the switch only inserts the worker's repeating stage after
// the rate stage: with or without image-freeze a picture goes on to the
// encoder the moment it is decoded, and repeats are not counted against the
// rate.
TEST(BuildGstCommandTest, RealtimeImagefreezeSwitchOnlyInsertsItsStageAfterTheRate) {
  for (int32_t in : kAllCodecs) {
    for (int32_t out : kAllCodecs) {
      SCOPED_TRACE(testing::Message() << "in " << in << " out " << out);
      const std::string on = BuildWith(MediaProfile::kRealtime, in, out, 800, true);
      std::string off = BuildWith(MediaProfile::kRealtime, in, out, 800, false);
      // This caps filter follows the drop-only videorate; the switch must add vfrepeatlast at the
      // same 25/1 rate right after it and nothing else.
      constexpr std::string_view kRate =
          "video/x-raw,width=640,height=360,pixel-aspect-ratio=1/1,framerate=25/1 ! ";
      const size_t at = off.find(kRate);
      ASSERT_NE(at, std::string::npos) << off;
      off.insert(at + kRate.size(), "vfrepeatlast framerate=25/1 ! ");
      EXPECT_EQ(on, off);
    }
  }
}

TEST(BuildGstCommandTest, StandardProfileIsTheDefault) {
  for (int32_t in : kAllCodecs) {
    for (int32_t out : kAllCodecs) {
      SCOPED_TRACE(testing::Message() << "in " << in << " out " << out);
      // Building with kStandard and building without a profile must give identical texts for every
      // pair and both image-freeze settings.
      EXPECT_EQ(BuildWith(MediaProfile::kStandard, in, out, 800, true), Build(in, out, 800, true));
      EXPECT_EQ(BuildWith(MediaProfile::kStandard, in, out, 800, false),
                Build(in, out, 800, false));
    }
  }
}

// The realtime texts differ from the standard ones, yet keep what the worker
// and the operator rely on: the element names, the bitrate property and its
// unit, the image-freeze switch and the caps of the RTP in and out.
TEST(BuildGstCommandTest, RealtimeTextsKeepNamesUnitsAndCaps) {
  const struct {
    int32_t codec;
    const char* bitrate;
  } outputs[] = {
      {kH263, " bitrate=1500000 "},       {kH264, " bitrate=1500 "},
      {kH265, " bitrate=1500 "},          {kVP8, " target-bitrate=1500000 "},
      {kH263P, " bitrate=1500000 "},      {kH264HP, " bitrate=1500 "},
      {kVP9, " target-bitrate=1500000 "},
  };
  for (int32_t in : kAllCodecs) {
    for (const auto& out : outputs) {
      for (bool freeze : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << "in " << in << " out " << out.codec << " freeze " << freeze);
        const std::string rt = BuildWith(MediaProfile::kRealtime, in, out.codec, 1500, freeze);
        // Every realtime text must differ from its standard counterpart, so no pair quietly gets
        // the standard text.
        EXPECT_NE(rt, Build(in, out.codec, 1500, freeze));
        // Names by which the worker or operator reaches elements; " name=decoder" has no trailing
        // space because realtime decoders may carry options right after the name.
        for (const char* name :
             {"rtpbin name=rtpbin ", "udpsrc name=udpsrc address=127.0.0.1 port=30002 ",
              " name=rtpdepay ", " name=decoder", " name=encoder ",
              "udpsink name=udpsink host=10.0.0.5 port=40000"}) {
          EXPECT_NE(rt.find(name), std::string::npos) << name << " in " << rt;
        }
        // Realtime keeps the standard units: the same 1500 kbit/s reads 1500 for the H.264 and
        // H.265 outputs and 1500000 for the rest.
        EXPECT_NE(rt.find(out.bitrate), std::string::npos) << rt;
        // Image-freeze without a clock-timed stage: the worker's own element.
        EXPECT_EQ(rt.find("vfrepeatlast framerate=25/1 ! ") != std::string::npos, freeze) << rt;
        EXPECT_EQ(rt.find("imagefreeze"), std::string::npos) << rt;
        // The SSRC written into the output caps does not change with the profile.
        EXPECT_NE(rt.find("ssrc=(uint)1234,"), std::string::npos) << rt;
        // A '{' would mean a placeholder without a value, such as the realtime-only option or VBV
        // placeholders.
        EXPECT_EQ(rt.find('{'), std::string::npos) << "placeholder left in " << rt;
      }
    }
  }
}

// The realtime rate stage passes each picture on as it arrives (only
// dropping); ahead of it capssetter states the requested rate, which the
// decoders of RTP input leave unknown, or the drop-only stage could not reach
// it. Image-freeze repeats come after it.
TEST(BuildGstCommandTest, RealtimeRateStageOnlyDrops) {
  // Frame rates 25 and 30 check that the requested rate reaches both the capssetter caps and the
  // output caps; the image-freeze case adds that vfrepeatlast sits between that caps filter and
  // the final queue.
  const struct {
    bool imagefreeze;
    int32_t framerate;
    const char* stage;
  } cases[] = {
      {false, 25,
       "leaky=downstream ! capssetter caps=video/x-raw,framerate=(fraction)25/1 ! videoconvert ! "
       "videoscale add-borders=true method=bilinear ! videorate drop-only=true ! "
       "video/x-raw,width=640,height=360,pixel-aspect-ratio=1/1,framerate=25/1 ! "},
      {false, 30,
       "capssetter caps=video/x-raw,framerate=(fraction)30/1 ! videoconvert ! "
       "videoscale add-borders=true method=bilinear ! videorate drop-only=true ! "
       "video/x-raw,width=640,height=360,pixel-aspect-ratio=1/1,framerate=30/1 ! "},
      {true, 30,
       "leaky=downstream ! capssetter caps=video/x-raw,framerate=(fraction)30/1 ! videoconvert ! "
       "videoscale add-borders=true method=bilinear ! videorate drop-only=true ! "
       "video/x-raw,width=640,height=360,pixel-aspect-ratio=1/1,framerate=30/1 ! "
       "vfrepeatlast framerate=30/1 ! queue "},
  };
  for (const auto& c : cases) {
    for (int32_t in : kAllCodecs) {
      SCOPED_TRACE(testing::Message()
                   << "in " << in << " freeze " << c.imagefreeze << " rate " << c.framerate);
      // Output H.264 and both frame rates go through the same realtime input half, so the stage
      // text depends only on the rate and the switch.
      const std::string text =
          BuildGstCommand(MakeQuality({640, 360, 800, c.framerate}), in, kH264, 30002, 40000, 96,
                          1234, 90000, c.imagefreeze, "10.0.0.5", MediaProfile::kRealtime);
      EXPECT_NE(text.find(c.stage), std::string::npos) << text;
      EXPECT_NE(text.find("capssetter"), std::string::npos) << text;
      // "videorate ! " can only match a videorate with no properties, since the realtime one is
      // written "videorate drop-only=true ! ".
      EXPECT_EQ(text.find("videorate ! "), std::string::npos) << "a holding videorate in " << text;
    }
  }
}

// x264's ultrafast preset leaves the in-loop deblocking filter off; any
// deblock setting in the option string (even "deblock=0,0") switches it on,
// which costs CPU and lowered SSIM on every realtime H.264 output.
TEST(BuildGstCommandTest, RealtimeX264KeepsUltrafastWithoutDeblocking) {
  // Both H.264 outputs share the x264 settings apart from the profile, so both are checked for
  // every input and switch setting.
  for (int32_t out : {kH264, kH264HP}) {
    for (int32_t in : kAllCodecs) {
      for (bool freeze : {false, true}) {
        SCOPED_TRACE(testing::Message() << "in " << in << " out " << out << " freeze " << freeze);
        const std::string text = BuildWith(MediaProfile::kRealtime, in, out, 800, freeze);
        EXPECT_NE(text.find("x264enc name=encoder speed-preset=ultrafast "), std::string::npos)
            << text;
        // Searching the whole text for "deblock" catches it anywhere, in the option string or as a
        // property.
        EXPECT_EQ(text.find("deblock"), std::string::npos) << text;
      }
    }
  }
}

// Under realtime a lost input packet makes the depayloaders that can ask for
// a key frame do so, and they never wait for it: the damaged frames go on to
// the decoder, which shows them until the key frame repairs the picture.
TEST(BuildGstCommandTest, RealtimeDepayloadersAskForKeyFramesOnLoss) {
  // Only the H.264, VP8 and VP9 depayloaders get request-keyframe; the H.263, H.263+ and H.265
  // rows add nothing after their names.
  const struct {
    int32_t codec;
    const char* depay;
  } cases[] = {
      {kH263, "rtph263depay name=rtpdepay ! "},
      {kH264, "rtph264depay name=rtpdepay request-keyframe=true ! "},
      {kH265, "rtph265depay name=rtpdepay ! "},
      {kVP8, "rtpvp8depay name=rtpdepay request-keyframe=true ! "},
      {kH263P, "rtph263pdepay name=rtpdepay ! "},
      {kH264HP, "rtph264depay name=rtpdepay request-keyframe=true ! "},
      {kVP9, "rtpvp9depay name=rtpdepay request-keyframe=true ! "},
  };
  for (const auto& c : cases) {
    // Both switch settings are checked, as the depayloader options must not depend on
    // image-freeze.
    for (bool freeze : {false, true}) {
      SCOPED_TRACE(testing::Message() << "in " << c.codec << " freeze " << freeze);
      const std::string rt = BuildWith(MediaProfile::kRealtime, c.codec, kH264, 800, freeze);
      EXPECT_NE(rt.find(c.depay), std::string::npos) << rt;
      EXPECT_EQ(rt.find("wait-for-keyframe"), std::string::npos) << rt;
      // The standard texts never ask for key frames, whatever the input.
      EXPECT_EQ(Build(c.codec, kH264, 800, freeze).find("request-keyframe"), std::string::npos);
    }
  }
}

// The worker changes only the bitrate property at run time, so the x265
// rate ceiling leaves room to raise the rate to twice its start.
TEST(BuildGstCommandTest, RealtimeX265BufferIs150msOfTheRateAndCeilingTwice) {
  // Worked values: 2000 kbit/s gives 2000 x 150 / 1000 = 300 and a ceiling of 4000; 5 gives 750 /
  // 1000 = 0 by integer division, raised to 1; 0 gives 0 for both, each raised to 1.
  const struct {
    int32_t kbit;
    const char* written;
  } cases[] = {
      {2000, "vbv-maxrate=4000:vbv-bufsize=300:"},
      {800, "vbv-maxrate=1600:vbv-bufsize=120:"},
      {5, "vbv-maxrate=10:vbv-bufsize=1:"},  // never 0, which x265 takes as no buffer
      {0, "vbv-maxrate=1:vbv-bufsize=1:"},
  };
  for (const auto& c : cases) {
    const std::string text = BuildWith(MediaProfile::kRealtime, kVP8, kH265, c.kbit, false);
    // VP8 input without image-freeze keeps the input half fixed, so only the x265 option string
    // varies with the rate.
    EXPECT_NE(text.find(c.written), std::string::npos) << text;
  }
}

// NUL-bearing strings are built with explicit lengths so the bytes after the NUL stay in the
// string; a host whose leading part is a valid address must still be refused when anything follows
// a NUL.
TEST(IsValidHostAddressTest, AdmitsOnlyPlainHostAddresses) {
  const struct {
    std::string host;
    bool valid;
  } cases[] = {
      {"10.0.0.5", true},
      {"255.255.255.255", true},
      {"::1", true},
      {"2001:db8::8a2e:370:7334", true},
      {"::ffff:10.0.0.5", true},
      {"localhost", true},
      {"media-1.example.com", true},
      {"media.example.com.", true},
      {"A1.B2", true},
      {std::string(63, 'a') + ".b", true},
      {"", false},
      {" ", false},
      {"10.0.0.5 ", false},
      {" 10.0.0.5", false},
      {"10.0.0.5 port=1", false},
      {"host!", false},
      {"a ! fakesink", false},
      {"\"10.0.0.5\"", false},
      {"'h'", false},
      {"host=1", false},
      {"{outPort}", false},
      {"h}", false},
      {"fe80::1%eth0", false},
      {"[::1]", false},
      {"10.0.0.5:5000", false},
      {"under_score", false},
      {"-leading", false},
      {"trailing-", false},
      {"a..b", false},
      {".", false},
      {".a", false},
      {"a\nb", false},
      {std::string("fe80::b\0eth0", 12), false},
      {std::string("10.0.0.5\0 ! fakesink", 21), false},
      {std::string(64, 'a'), false},
  };
  // 63 letters is the longest label admitted and 64 the shortest refused; scope suffixes,
  // brackets, ports and underscores are refused because they are neither address literals nor
  // host-name characters.
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidHostAddress(c.host), c.valid) << "'" << c.host << "'";
  }
}

TEST(IsValidHostAddressTest, LimitsTheLengthOfNames) {
  // Appending "abc." while it fits yields 63 copies, 252 characters, and the final "a" makes 253,
  // the longest name admitted; one more letter makes 254 although every label stays short.
  std::string name;
  while (name.size() + 4 <= 253) {
    name += "abc.";
  }
  name += "a";  // 253 characters
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(IsValidHostAddress(name));
  EXPECT_FALSE(IsValidHostAddress(name + "b"));
  // A three-byte name with a NUL in the middle is refused by the NUL check, though "a" and "b"
  // alone are valid labels.
  EXPECT_FALSE(IsValidHostAddress(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace vf::configs
