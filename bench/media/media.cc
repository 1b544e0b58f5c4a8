/*
 * Provides the media benchmark's pieces: a synthetic I420 picture whose top band encodes its frame
 * number, and the reader that recovers that number from decoded luma. Sender renders frames on a
 * clock and encodes and RTP-payloads them in a GStreamer pipeline, sending each packet to a
 * loopback port and recording when each frame number left. Receiver depayloads and decodes from
 * its own socket, reads the number from every picture, and records arrival times, per-window
 * counts and an optional raw dump. Delay is measured by matching Sender::SentAt(k) against
 * Receiver::ReadAt(k); UdpRelay forwards with an optional drop filter.
 */
#include "media.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gst/video/video.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vf::mediabench {
namespace {

// Frame numbers are carried in this many band columns, so they are read back modulo 65536.
constexpr int kBits = 16;

// Height of each of the two rows of the number band: a twelfth of the
// picture, even, at least 8 lines.
int bandRow(int h) { return std::max(8, (h / 12) & ~1); }

// Keeps samples in the 16..235 video range, truncating the fraction.
uint8_t clampByte(double v) { return static_cast<uint8_t>(std::clamp(v, 16.0, 235.0)); }

// A fixed pseudo-random value in [0, 255] for a cell of the texture.
uint32_t cellNoise(uint32_t x, uint32_t y) {
  // Mixes both coordinates with multiplies and shifts so that neighbouring cells differ, and keeps
  // the low 8 bits.
  uint32_t n = x * 374761393u + y * 668265263u;
  n = (n ^ (n >> 13)) * 1274126177u;
  return (n ^ (n >> 16)) & 0xff;
}

// Replaces every occurrence of each placeholder; the search resumes where the value was inserted,
// which is safe because the values are digits.
std::string fill(const char* text, int kbps, int keyint) {
  std::string s(text);
  const std::pair<const char*, std::string> values[] = {
      {"{kbps}", std::to_string(kbps)},
      {"{bps}", std::to_string(int64_t(kbps) * 1000)},
      {"{keyint}", std::to_string(keyint)}};
  for (const auto& [key, value] : values)
    for (size_t pos = s.find(key); pos != std::string::npos; pos = s.find(key, pos))
      s.replace(pos, std::strlen(key), value);
  return s;
}

// gst_parse_launch can return a partial pipeline together with an error, so on any error the
// pipeline is released and null is returned after printing the message.
GstElement* launch(const std::string& text) {
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(text.c_str(), &err);
  if (err != nullptr) {
    fmt::print(stderr, "pipeline {}: {}\n", text, err->message);
    g_error_free(err);
    if (p != nullptr) gst_object_unref(p);
    return nullptr;
  }
  return p;
}

// Nulls the caller's pointer so a later call, as in a destructor after a failed setup, does
// nothing.
void stopPipeline(GstElement*& p) {
  if (p == nullptr) return;
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  p = nullptr;
}

}  // namespace

const Codec* CodecByName(const std::string& name) {
  // The H.264 sender codes one slice per picture: ffmpeg's RTP input loses
  // all but the last slice of a picture made of several.
  static const Codec kCodecs[] = {
      {"vp8", "VP8", "rtpvp8pay", "rtpvp8depay", "vp8dec",
       "vp8enc deadline=1 cpu-used=8 end-usage=cbr target-bitrate={bps} keyframe-max-dist={keyint} "
       "lag-in-frames=0"},
      {"vp9", "VP9", "rtpvp9pay", "rtpvp9depay", "vp9dec",
       "vp9enc deadline=1 cpu-used=8 end-usage=cbr target-bitrate={bps} keyframe-max-dist={keyint} "
       "lag-in-frames=0 row-mt=true"},
      {"h264", "H264", "rtph264pay config-interval=-1", "rtph264depay", "avdec_h264 max-threads=1",
       "x264enc speed-preset=ultrafast tune=zerolatency bitrate={kbps} key-int-max={keyint} "
       "threads=1 ! "
       "video/x-h264,profile=baseline"},
      {"h265", "H265", "rtph265pay config-interval=-1", "rtph265depay", "avdec_h265 max-threads=1",
       "x265enc speed-preset=ultrafast tune=zerolatency bitrate={kbps} key-int-max={keyint}"},
  };
  // Returns a pointer into the static table, valid for the whole program; an unknown name gives
  // null.
  for (const auto& c : kCodecs)
    if (name == c.name) return &c;
  return nullptr;
}

// The luma plane plus two quarter-size chroma planes; for example, 640 x 360 gives 230400 + 2 *
// 57600 = 345600 bytes.
size_t I420Size(int w, int h) { return size_t(w) * size_t(h) * 3 / 2; }

// The top 2 * bandRow(h) lines carry k in 16 equal columns, most significant bit on the left: the
// upper row is bright for a 1 and the lower row is its inverse. Below the band the luma is a
// scrolling wave texture with cell noise and a moving box. For h = 360, row = max(8, 30) = 30, so
// the band is 60 lines; for w = 640, col = x / 40.
void RenderFrame(int64_t k, int w, int h, uint8_t* out) {
  uint8_t* y = out;
  uint8_t* u = out + size_t(w) * size_t(h);
  // The three planes are contiguous in Y, U, V order.
  uint8_t* v = u + size_t(w / 2) * size_t(h / 2);
  const int row = bandRow(h);
  const int band = 2 * row;
  const double kk = double(k);
  constexpr double kTau = 6.283185307179586;
  // Content coordinates on a 640 x 360 canvas, whatever the picture size.
  const double sx = 640.0 / w, sy = 360.0 / h;
  std::vector<double> waveX(static_cast<size_t>(w)), waveY(static_cast<size_t>(h));
  std::vector<uint32_t> cellX(static_cast<size_t>(w));
  // Per-column and per-row terms are computed once here rather than per pixel; adding 4 * k to cx
  // scrolls the texture by 4 canvas units a frame.
  for (int x = 0; x < w; ++x) {
    const double cx = x * sx + 4 * kk;
    waveX[size_t(x)] = std::sin(kTau * cx / 160);
    cellX[size_t(x)] = uint32_t(int64_t(cx) / 4);
  }
  for (int r = 0; r < h; ++r) waveY[size_t(r)] = std::cos(kTau * (r * sy - 2 * kk) / 120);
  // A bright box with a dark rim, moving across the content.
  const double boxX = std::fmod(7 * kk, 560.0), boxY = 70 + std::fmod(3 * kk, 200.0);

  for (int r = 0; r < h; ++r) {
    uint8_t* line = y + size_t(r) * size_t(w);
    if (r < band) {
      for (int x = 0; x < w; ++x) {
        const int col = x * kBits / w;
        int bit = int((k >> (kBits - 1 - col)) & 1);
        // Inverting the lower row lets the reader decide each bit by comparing the two rows, not
        // by an absolute level.
        if (r >= row) bit ^= 1;
        line[x] = bit ? 235 : 16;
      }
      continue;
    }
    const double cy = r * sy;
    const uint32_t cellY = uint32_t(cy / 4);
    const bool boxRows = cy >= boxY && cy < boxY + 80;
    for (int x = 0; x < w; ++x) {
      const double cx = x * sx;
      double val = 128 + 70 * waveX[size_t(x)] * waveY[size_t(r)] +
                   (double(cellNoise(cellX[size_t(x)], cellY)) - 128) / 8;
      if (boxRows && cx >= boxX && cx < boxX + 80) {
        const bool rim = cx < boxX + 6 || cx >= boxX + 74 || cy < boxY + 6 || cy >= boxY + 74;
        val = rim ? 30 : 220;
      }
      line[x] = clampByte(val);
    }
  }
  for (int r = 0; r < h / 2; ++r) {
    for (int x = 0; x < w / 2; ++x) {
      const size_t i = size_t(r) * size_t(w / 2) + size_t(x);
      // Chroma row r covers luma rows 2r and 2r + 1, so chroma under the band is neutral and the
      // band stays grey.
      if (2 * r < band) {
        u[i] = v[i] = 128;
        continue;
      }
      u[i] = clampByte(128 + 50 * std::sin(kTau * (2 * x * sx + 2 * kk) / 300));
      v[i] = clampByte(128 + 50 * std::cos(kTau * (2 * r * sy + kk) / 200));
    }
  }
}

std::optional<int64_t> ReadFrameNumber(const uint8_t* luma, int stride, int w, int h) {
  const int row = bandRow(h);
  auto mean = [&](int x0, int x1, int y0, int y1) {
    int64_t sum = 0, n = 0;
    for (int r = y0; r < y1; r += 2)
      for (int x = x0; x < x1; x += 2, ++n) sum += luma[size_t(r) * size_t(stride) + size_t(x)];
    // An empty sample area gives 0 for both rows, which fails the 120 test below.
    return n ? double(sum) / double(n) : 0.0;
  };
  int64_t k = 0;
  for (int col = 0; col < kBits; ++col) {
    const int x0 = col * w / kBits, x1 = (col + 1) * w / kBits;
    const int ix0 = x0 + (x1 - x0) / 4, ix1 = x1 - (x1 - x0) / 4;
    const double a = mean(ix0, ix1, row / 4, row - row / 4);
    const double b = mean(ix0, ix1, row + row / 4, 2 * row - row / 4);
    if (std::abs(a - b) < 120) return std::nullopt;
    k = (k << 1) | (a > b ? 1 : 0);
  }
  return k;
}

// ---------------------------------------------------------------------------

sys::UniqueFd LoopbackUdp(int* port, int rcvbuf) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // A zero rcvbuf keeps the default buffer; the setsockopt result is not checked.
  if (rcvbuf != 0) ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("loopback UDP socket");
  *port = ntohs(a.sin_port);
  return fd;
}

// With MSG_DONTWAIT and the result ignored, a datagram that does not fit the send buffer is not
// sent and nothing reports it.
void SendTo(int fd, int port, const uint8_t* data, size_t size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::sendto(fd, data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Waits up to timeout for the first datagram, then drains all queued ones without blocking,
// calling onPacket on each; it returns as soon as recv has nothing.
void ReceiveWaiting(int fd, Ms timeout, std::vector<uint8_t>& packet,
                    const std::function<void(std::vector<uint8_t>&)>& onPacket) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(timeout.count())) <= 0) return;
  for (;;) {
    // The previous datagram shrank packet, so it is regrown before each read; 64 KiB holds any
    // IPv4 UDP datagram.
    packet.resize(65536);
    const ssize_t n = ::recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
    if (n <= 0) return;
    packet.resize(size_t(n));
    onPacket(packet);
  }
}

// ---------------------------------------------------------------------------
// Sender

Sender::Sender(const Options& options, int destination)
    : o_(options),
      destination_(destination),
      next_(options.firstFrame),
      width_(options.width),
      height_(options.height) {
  // Builds appsrc, encoder, RTP payloader and appsink; the appsink callback sends each packet from
  // this socket, with the bit rate and key interval filled into the encoder text.
  int port = 0;
  fd_ = LoopbackUdp(&port);
  const int sndbuf = 1 << 21;
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  pipeline_ = launch(fmt::format(
      "appsrc name=src is-live=true format=time "
      "caps=video/x-raw,format=I420,width={},height={},framerate={}/1,pixel-aspect-ratio=1/1 ! "
      "{} ! {} pt=96 ssrc={} mtu=1200 ! appsink name=sink sync=false emit-signals=true",
      o_.width, o_.height, o_.fps, fill(o_.codec->senderEncoder, o_.kbps, o_.keyInterval),
      o_.codec->payloader, o_.ssrc));
  // On a failed launch no thread starts and the object stays inert; ForceKeyFrame and the
  // destructor check for this.
  if (pipeline_ == nullptr) return;
  src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
  sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
  g_signal_connect(sink_, "new-sample", G_CALLBACK(&Sender::onSample), this);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_object_unref(src_);
    gst_object_unref(sink_);
    src_ = sink_ = nullptr;
    stopPipeline(pipeline_);
    return;
  }
  // The pusher starts only after the pipeline is playing.
  pusher_ = std::thread([this] { pushLoop(); });
}

Sender::~Sender() {
  Stop();
  if (src_ != nullptr) gst_object_unref(src_);
  if (sink_ != nullptr) gst_object_unref(sink_);
  stopPipeline(pipeline_);
}

// stop_ is set under mu_ so the pusher's predicate wait cannot miss it; the joinable check makes a
// second Stop, or one after a failed setup, harmless.
void Sender::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (pusher_.joinable()) pusher_.join();
}

// Gives the time the last packet of frame k left, or nullopt if no packet of that frame has been
// seen.
std::optional<Clock::time_point> Sender::SentAt(int64_t k) {
  std::lock_guard lock(mu_);
  auto it = sent_.find(k);
  if (it == sent_.end()) return std::nullopt;
  return it->second;
}

// Counts distinct frame numbers seen at the sink.
int64_t Sender::FramesSent() {
  std::lock_guard lock(mu_);
  return int64_t(sent_.size());
}

int64_t Sender::NextFrame() {
  std::lock_guard lock(mu_);
  return next_;
}

void Sender::ForceKeyFrame() {
  // Upstream from the sink, as a receiver's request reaches the encoder.
  if (sink_ != nullptr)
    gst_element_send_event(
        sink_, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

// Applied by the pusher to the next frame it renders.
void Sender::Resize(int w, int h) {
  std::lock_guard lock(mu_);
  width_ = w;
  height_ = h;
}

// Frames due during the pause are skipped but their numbers are used up, so numbering jumps when
// sending resumes.
void Sender::Pause(Ms d) {
  std::lock_guard lock(mu_);
  pausedUntil_ = Clock::now() + d;
}

// Frame k is due at (k - firstFrame) / fps after t0, an absolute schedule that does not drift;
// when behind, waits return at once and frames go back to back. At 30 fps, frame firstFrame + 45
// is due 1.5 s after t0.
void Sender::pushLoop() {
  const auto t0 = Clock::now();
  int w = o_.width, h = o_.height;
  for (int64_t k = o_.firstFrame;; ++k) {
    {
      std::unique_lock lock(mu_);
      const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(double(k - o_.firstFrame) / o_.fps));
      // The predicate form returns true only when stop_ is set, whether woken or timed out.
      if (cv_.wait_until(lock, due, [&] { return stop_; })) return;
      next_ = k + 1;
      if (Clock::now() < pausedUntil_) continue;
      // New caps are set on appsrc before the first buffer of the new size is pushed.
      if (width_ != w || height_ != h) {
        w = width_;
        h = height_;
        GstCaps* caps =
            gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                w, "height", G_TYPE_INT, h, "framerate", GST_TYPE_FRACTION, o_.fps,
                                1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
        g_object_set(src_, "caps", caps, nullptr);
        gst_caps_unref(caps);
      }
    }
    // Rendering happens outside mu_, so the accessors are not held up by it.
    const size_t size = I420Size(w, h);
    GstBuffer* b = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    if (!gst_buffer_map(b, &map, GST_MAP_WRITE)) {
      gst_buffer_unref(b);
      return;
    }
    RenderFrame(k, w, h, map.data);
    gst_buffer_unmap(b, &map);
    // The time stamp is (k - firstFrame) / fps seconds, which onSample inverts to recover k.
    GST_BUFFER_PTS(b) =
        gst_util_uint64_scale(uint64_t(k - o_.firstFrame), GST_SECOND, uint64_t(o_.fps));
    GST_BUFFER_DURATION(b) = gst_util_uint64_scale(1, GST_SECOND, uint64_t(o_.fps));
    GstFlowReturn ret = GST_FLOW_OK;
    g_signal_emit_by_name(src_, "push-buffer", b, &ret);
    gst_buffer_unref(b);
    // A flow error, such as the pipeline shutting down, ends the loop.
    if (ret != GST_FLOW_OK) return;
  }
}

// Called on the streaming thread once for each RTP packet the payloader emits.
GstFlowReturn Sender::onSample(GstElement* sink, gpointer self) {
  auto* s = static_cast<Sender*>(self);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(sink, "pull-sample", &sample);
  if (sample == nullptr) return GST_FLOW_EOS;
  GstBuffer* b = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (b != nullptr && gst_buffer_map(b, &map, GST_MAP_READ)) {
    // The time is taken before the packet goes: once sent, the receiver may
    // read the frame before this thread runs again.
    const auto now = Clock::now();
    SendTo(s->fd_.Get(), s->destination_, map.data, map.size);
    gst_buffer_unmap(b, &map);
    if (GST_BUFFER_PTS_IS_VALID(b)) {
      // Some encoders move every time stamp 1000 hours on (so that no
      // decoding time stamp is negative); frame k is at k / fps after that.
      constexpr uint64_t kShift = GST_SECOND * 60 * 60 * 1000;
      // Rounds to the nearest frame: at 30 fps, a time stamp of 1.5 s (after the shift is removed)
      // gives (1.5e9 * 30 + 0.5e9) / 1e9 = 45.
      const auto k = s->o_.firstFrame +
                     int64_t(((GST_BUFFER_PTS(b) % kShift) * uint64_t(s->o_.fps) + GST_SECOND / 2) /
                             GST_SECOND);
      std::lock_guard lock(s->mu_);
      s->sent_[k] = now;  // the last packet of the frame wins
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// ---------------------------------------------------------------------------
// Receiver

Receiver::Receiver(const Codec& codec, std::string qualityFile, int maxQualityFrames,
                   const std::string& playout)
    : qualityFile_(std::move(qualityFile)), maxQualityFrames_(maxQualityFrames) {
  // The socket is made here and handed to udpsrc, so that its port is known
  // before anything is sent to it.
  sys::UniqueFd fd = LoopbackUdp(&port_, 1 << 22);
  GError* err = nullptr;
  // If this fails, fd still owns the socket and closes it on return, leaving pipeline_ null.
  GSocket* gsocket = g_socket_new_from_fd(fd.Get(), &err);
  if (gsocket == nullptr) {
    if (err != nullptr) g_error_free(err);
    return;
  }
  (void)fd.Release();  // the GSocket owns it now
  // A non-empty playout element sits between udpsrc and the depayloader and makes appsink sync to
  // the clock; without one, pictures are handed over as soon as they are decoded.
  pipeline_ = launch(fmt::format(
      "udpsrc name=src close-socket=true "
      "caps=\"application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=(string){}"
      "\" ! {}{} ! {} ! videoconvert ! video/x-raw,format=I420 ! "
      "appsink name=sink sync={} emit-signals=true",
      codec.encoding, playout.empty() ? "" : playout + " ! ", codec.depayloader, codec.decoder,
      playout.empty() ? "false" : "true"));
  if (pipeline_ == nullptr) {
    g_object_unref(gsocket);
    return;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
  // udpsrc keeps its own reference to the socket, so this one is dropped.
  g_object_set(src, "socket", gsocket, nullptr);
  g_object_unref(gsocket);
  GstPad* pad = gst_element_get_static_pad(src, "src");
  // The probe sees each datagram as udpsrc reads it, before depayloading.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onPacket, this, nullptr);
  gst_object_unref(pad);
  gst_object_unref(src);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
  g_signal_connect(sink, "new-sample", G_CALLBACK(&Receiver::onSample), this);
  gst_object_unref(sink);
  // On failure pipeline_ becomes null and no pictures are ever read.
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    stopPipeline(pipeline_);
}

Receiver::~Receiver() {
  // The pipeline is stopped first so that no callback writes to quality_ while it is closed.
  stopPipeline(pipeline_);
  std::lock_guard lock(mu_);
  if (quality_ != nullptr) std::fclose(quality_);
}

bool Receiver::WaitFirst(Ms timeout) {
  std::unique_lock lock(mu_);
  // Returns true once any frame number has been read, or false at timeout.
  return cv_.wait_for(lock, timeout, [&] { return !read_.empty(); });
}

// Resets the window and the byte baseline; the quality file is opened only if both a name and a
// positive frame limit were given, and "wb" truncates it.
void Receiver::StartWindow() {
  std::lock_guard lock(mu_);
  window_ = Window{};
  bytesAtStart_ = bytes_;
  inWindow_ = true;
  if (!qualityFile_.empty() && maxQualityFrames_ > 0 && quality_ == nullptr)
    quality_ = std::fopen(qualityFile_.c_str(), "wb");
}

void Receiver::EndWindow() {
  std::lock_guard lock(mu_);
  inWindow_ = false;
  // Counts only payload bytes that arrived since StartWindow.
  window_.payloadBytes = bytes_ - bytesAtStart_;
  // Closing here means the next StartWindow reopens and truncates the file.
  if (quality_ != nullptr) std::fclose(quality_);
  quality_ = nullptr;
}

Receiver::Window Receiver::Result() {
  std::lock_guard lock(mu_);
  return window_;
}

std::optional<Clock::time_point> Receiver::ReadAt(int64_t k) {
  std::lock_guard lock(mu_);
  auto it = read_.find(k);
  if (it == read_.end()) return std::nullopt;
  return it->second;
}

std::pair<int, int> Receiver::LastSize() {
  std::lock_guard lock(mu_);
  return lastSize_;
}

GstPadProbeReturn Receiver::onPacket(GstPad*, GstPadProbeInfo* info, gpointer self) {
  GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
  const auto size = int64_t(gst_buffer_get_size(b));
  // Subtracts only the 12-byte fixed RTP header from each datagram.
  if (size > 12) static_cast<Receiver*>(self)->bytes_ += size - 12;  // past the fixed header
  return GST_PAD_PROBE_OK;
}

GstFlowReturn Receiver::onSample(GstElement* sink, gpointer self) {
  auto* r = static_cast<Receiver*>(self);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(sink, "pull-sample", &sample);
  if (sample == nullptr) return GST_FLOW_EOS;
  // The time is taken once the sample is pulled, before the picture is mapped and read.
  const auto now = Clock::now();
  GstVideoInfo info;
  GstVideoFrame frame;
  if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
      gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
    const int w = GST_VIDEO_FRAME_WIDTH(&frame), h = GST_VIDEO_FRAME_HEIGHT(&frame);
    auto k = ReadFrameNumber(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), w, h);
    std::lock_guard lock(r->mu_);
    r->lastSize_ = {w, h};
    // Every picture in the window counts here, including unreadable ones and repeated numbers.
    if (r->inWindow_) r->window_.pictures.push_back(now);
    if (!k) {
      if (r->inWindow_) ++r->window_.unreadable;
    } else if (r->read_.emplace(*k, now).second) {
      r->cv_.notify_all();
      if (r->inWindow_) {
        r->window_.frames[*k] = now;
        // Dumps at most maxQualityFrames pictures, all the size of the first dumped; a picture of
        // another size is skipped.
        if (r->quality_ != nullptr &&
            int64_t(r->window_.qualityNumbers.size()) < r->maxQualityFrames_ &&
            (r->window_.qualityNumbers.empty() ||
             (r->window_.width == w && r->window_.height == h))) {
          // Planes are written line by line without stride padding, so 640 x 360 gives 345600
          // bytes a picture.
          for (int p = 0; p < 3; ++p) {
            const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
            const int pw = p == 0 ? w : w / 2, ph = p == 0 ? h : h / 2;
            for (int line = 0; line < ph; ++line)
              std::fwrite(data + size_t(line) * size_t(stride), 1, size_t(pw), r->quality_);
          }
          r->window_.qualityNumbers.push_back(*k);
          r->window_.width = w;
          r->window_.height = h;
        }
      }
    }
    gst_video_frame_unmap(&frame);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// ---------------------------------------------------------------------------
// UdpRelay

UdpRelay::UdpRelay(int destination, Filter filter)
    : destination_(destination), filter_(std::move(filter)) {
  // The filter may change the packet; when it returns false the packet is dropped, and an empty
  // filter forwards everything.
  fd_ = LoopbackUdp(&port_, 1 << 22);
  thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
  // The thread only sees stop_ between polls, so this join can wait up to the 100 ms poll timeout.
  stop_ = true;
  thread_.join();
}

void UdpRelay::run() {
  std::vector<uint8_t> packet;
  while (!stop_)
    ReceiveWaiting(fd_.Get(), Ms(100), packet, [this](std::vector<uint8_t>& p) {
      if (filter_ && !filter_(p)) {
        ++dropped_;
        return;
      }
      SendTo(fd_.Get(), destination_, p.data(), p.size());
      ++forwarded_;
    });
}

}  // namespace vf::mediabench
