#include "vidforge/transcoder/rtp_retranslator.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace vf::transcoder {

class RtpRetranslatorTestPeer {
 public:
  static void Push(RtpRetranslator& r, RtpPacketPtr p) { r.pushToBuffer(std::move(p)); }
  static size_t Len(const RtpRetranslator& r) {
    std::shared_lock lock(r.videoBufferMutex_);
    return r.videoBuffer_.Len();
  }
  static uint16_t FrontKey(const RtpRetranslator& r) {
    std::shared_lock lock(r.videoBufferMutex_);
    return r.videoBuffer_.FrontKey();
  }
  static size_t Bytes(const RtpRetranslator& r) {
    std::shared_lock lock(r.videoBufferMutex_);
    return r.videoBuffer_.Bytes();
  }
};

namespace {

using Bytes = std::vector<uint8_t>;
using Peer = RtpRetranslatorTestPeer;
using ::testing::HasSubstr;
using testsupport::CaptureSink;

Bytes toBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

Bytes rtpBytes(uint16_t seq, uint32_t ts, uint8_t fill = 0, size_t payloadSize = 20) {
  RtpHeader h;
  h.PayloadType = 96;
  h.SequenceNumber = seq;
  h.Timestamp = ts;
  h.SSRC = 0x11223344;
  auto b = MarshalRtp(h, Bytes(payloadSize, fill), 0);
  return *b;
}

RtpPacketPtr rtp(uint16_t seq, uint32_t ts, uint8_t fill = 0) {
  auto p = RtpPacket::Parse(rtpBytes(seq, ts, fill));
  return *p;
}

// A UDP socket on 127.0.0.1 with an ephemeral port; receives wait at most 2 s.
struct Udp {
  sys::UniqueFd fd;
  uint16_t port = 0;

  Udp() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    timeval tv{2, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void SendTo(uint16_t to, const Bytes& b) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(to);
    ASSERT_EQ(
        ::sendto(fd.Get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
        static_cast<ssize_t>(b.size()));
  }
  std::optional<Bytes> Recv() {
    Bytes b(65536);
    ssize_t n = ::recv(fd.Get(), b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(n);
    return b;
  }
};

configs::Config configWithSpan(int32_t ms) {
  configs::Config c;
  c.RetranslatorVideoBufferSizeMs = ms;
  return c;
}

std::unique_ptr<RtpRetranslator> newRelay(int32_t spanMs, uint16_t sendPort,
                                          logger::Logger log = logger::Logger::Discard()) {
  auto r = NewRTPRetranslator(configWithSpan(spanMs), ":0", fmt::format(":{}", sendPort), log);
  EXPECT_TRUE(r.ok()) << r.status();
  return r.ok() ? std::move(*r) : nullptr;
}

// A clock for the relay's line limits that moves only when the test moves it.
struct ManualClock {
  std::atomic<int64_t> nowMs{0};
  logger::LineLimiter::Clock Fn() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load()));
    };
  }
};

std::unique_ptr<RtpRetranslator> newRelayWith(const configs::Config& config, uint16_t sendPort,
                                              logger::Logger log, ManualClock& clock) {
  auto r = NewRTPRetranslator(config, ":0", fmt::format(":{}", sendPort), log, clock.Fn());
  EXPECT_TRUE(r.ok()) << r.status();
  return r.ok() ? std::move(*r) : nullptr;
}

// Total bytes of the lines written so far.
size_t logBytes(CaptureSink& sink) { return sink.Text().size(); }

// ---- the retransmission buffer ----

TEST(RtpRetranslatorBuffer, EvictsOnlyTheFrontAndOnlyWhenOlderThanTheSpan) {
  struct Case {
    std::string name;
    int32_t spanMs;
    uint16_t entries;  // keys 0.. with timestamp `oldTs`, before the new packet
    uint32_t oldTs;
    uint32_t newTs;
    bool evicted;  // key 0 is gone afterwards
  };
  std::vector<Case> cases = {
      {"1999 entries after insertion: nothing, however old", 30000, 1998, 0, 0xFFFFFFFF, false},
      {"2000 entries, one tick past the span", 30000, 1999, 0, 30000 * 90 + 1, true},
      {"2000 entries, exactly the span", 30000, 1999, 0, 30000 * 90, false},
      {"2500 old entries lose only the front", 30000, 2499, 0, 0xFFFFFFFF, true},
      {"short span, one tick past", 1, 1999, 100, 100 + 91, true},
      {"short span, exactly", 1, 1999, 100, 100 + 90, false},
      {"new packet older than the front", 30000, 1999, 3000000, 0, false},
  };
  Udp sink;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = newRelay(c.spanMs, sink.port);
    ASSERT_TRUE(r);
    for (uint16_t k = 0; k < c.entries; ++k) Peer::Push(*r, rtp(k, c.oldTs));
    ASSERT_EQ(Peer::Len(*r), c.entries);
    Peer::Push(*r, rtp(40000, c.newTs));
    EXPECT_EQ(Peer::Len(*r), c.entries + 1u - (c.evicted ? 1 : 0));
    EXPECT_EQ(r->GetFromBuffer(0).ok(), !c.evicted);
    EXPECT_TRUE(r->GetFromBuffer(1).ok());
    EXPECT_TRUE(r->GetFromBuffer(40000).ok());
    EXPECT_EQ(Peer::FrontKey(*r), c.evicted ? 1 : 0);
  }
}

TEST(RtpRetranslatorBuffer, RepeatedSequenceNumberReplacesInPlace) {
  Udp sink;
  auto r = newRelay(30000, sink.port);
  ASSERT_TRUE(r);
  for (uint16_t k = 0; k < 1999; ++k) Peer::Push(*r, rtp(k, 0, 1));
  auto old = r->GetFromBuffer(0);
  ASSERT_TRUE(old.ok());

  Peer::Push(*r, rtp(0, 0, 2));  // duplicate of the front key
  EXPECT_EQ(Peer::Len(*r), 1999u);
  auto now = r->GetFromBuffer(0);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ((*now)->Payload()[0], 2);
  EXPECT_EQ(Peer::FrontKey(*r), 0) << "replacement moved the key";

  // The next old-enough insertion evicts key 0, still at the front.
  Peer::Push(*r, rtp(1999, 30000 * 90 + 1));
  EXPECT_FALSE(r->GetFromBuffer(0).ok());
  EXPECT_TRUE(r->GetFromBuffer(1).ok());
  // Handles given out earlier stay valid after replacement and eviction.
  EXPECT_EQ((*old)->Payload()[0], 1);
  EXPECT_EQ((*now)->Payload()[0], 2);
}

TEST(RtpRetranslatorBuffer, TimestampWrapHoldsEntriesUntilTheFrontKeyIsRefilled) {
  // Span 10 ms = 900 ticks; 1000 ticks per packet, so a steady stream evicts
  // one entry per packet once 2000 are held. The timestamp wraps after 3000
  // packets.
  Udp sink;
  auto r = newRelay(10, sink.port);
  ASSERT_TRUE(r);
  const uint32_t ts0 = 0u - 3000u * 1000u;
  auto push = [&](uint32_t i) { Peer::Push(*r, rtp(static_cast<uint16_t>(i), ts0 + i * 1000u)); };
  for (uint32_t i = 0; i < 3000; ++i) push(i);
  ASSERT_EQ(Peer::Len(*r), 1999u);
  ASSERT_EQ(Peer::FrontKey(*r), 1001);

  // After the wrap every new timestamp is below the front's: nothing leaves,
  // and the buffer grows to all 65536 keys, then replaces the front key.
  size_t want = 1999;
  for (uint32_t i = 3000; i <= 66536; ++i) {
    push(i);
    want = std::min<size_t>(want + 1, 65536);
    ASSERT_EQ(Peer::Len(*r), want) << i;
  }
  EXPECT_EQ(Peer::FrontKey(*r), 1001);

  // Packet 66537 carries key 1001 again: replaced in place, still the front,
  // now with a new timestamp.
  push(66537);
  EXPECT_EQ(Peer::Len(*r), 65536u);
  EXPECT_EQ(Peer::FrontKey(*r), 1001);
  // The next packet is 1000 ticks newer than the front: eviction resumes.
  push(66538);
  EXPECT_EQ(Peer::Len(*r), 65535u);
  EXPECT_FALSE(r->GetFromBuffer(1001).ok());
  EXPECT_EQ(Peer::FrontKey(*r), 1002);
}

TEST(RtpRetranslatorBuffer, OneTimestampOfLargeDatagramsStaysWithinTheByteBound) {
  // A sender that never moves its timestamp is never aged out: only the byte
  // bound keeps it from pinning 65536 datagrams of 12000 bytes.
  Udp sink, sender;
  configs::Config config = configWithSpan(30000);
  config.RetranslatorVideoBufferMaxBytes = 1 << 20;
  auto made =
      NewRTPRetranslator(config, ":0", fmt::format(":{}", sink.port), logger::Logger::Discard());
  ASSERT_TRUE(made.ok()) << made.status();
  auto& r = *made;
  r->Start();
  constexpr uint16_t kSent = 300;
  size_t peak = 0;
  for (uint16_t seq = 0; seq < kSent; ++seq) {
    sender.SendTo(r->InputPort(), rtpBytes(seq, 777, 0, 12000 - 12));
    ASSERT_TRUE(sink.Recv()) << seq;
    // The forward follows the insertion, so the packet is buffered by now.
    peak = std::max(peak, Peer::Bytes(*r));
  }
  const size_t fit = (1 << 20) / 12000;  // 87 datagrams
  EXPECT_LE(peak, size_t{1} << 20);
  EXPECT_EQ(Peer::Len(*r), fit);
  EXPECT_EQ(Peer::Bytes(*r), fit * 12000);
  // The oldest went first: exactly the newest `fit` are held.
  EXPECT_EQ(Peer::FrontKey(*r), kSent - fit);
  for (uint16_t seq = 0; seq < kSent; ++seq) {
    EXPECT_EQ(r->GetFromBuffer(seq).ok(), seq >= kSent - fit) << seq;
  }
}

// ---- sockets ----

TEST(RtpRetranslator, ForwardsEveryDatagramAndBuffersParsableOnes) {
  auto capture = std::make_shared<CaptureSink>();
  Udp sink, sender;
  auto r = newRelay(30000, sink.port, logger::Logger::Make({capture}, -1));
  ASSERT_TRUE(r);
  r->Start();

  const Bytes normal = rtpBytes(500, 9000, 0xAB, 1200);
  sender.SendTo(r->InputPort(), normal);
  auto got = sink.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, normal);
  auto buffered = r->GetFromBuffer(500);
  ASSERT_TRUE(buffered.ok()) << buffered.status();
  EXPECT_EQ(toBytes((*buffered)->Bytes()), normal);

  const Bytes shortOne = {0x80, 0x60, 0x01, 0xF4, 0x00};  // looks like seq 500, but cut
  sender.SendTo(r->InputPort(), shortOne);
  got = sink.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, shortOne);
  EXPECT_EQ(Peer::Len(*r), 1u);
  EXPECT_EQ(toBytes((*r->GetFromBuffer(500))->Bytes()), normal);
  EXPECT_EQ(capture->Count("\"level\":\"[WARN]\""), 1u);
  EXPECT_EQ(capture->Count(
                "\"msg\":\"can't unmarshal rtp packet: RTP header size insufficient: 5 < 12\\n\""),
            1u);

  Bytes huge = rtpBytes(77, 9000, 0x3C, 13000 - 12);
  ASSERT_EQ(huge.size(), 13000u);
  sender.SendTo(r->InputPort(), huge);
  got = sink.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes(huge.begin(), huge.begin() + 12000));
  auto cut = r->GetFromBuffer(77);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ((*cut)->Bytes().size(), 12000u);

  const Bytes empty;
  sender.SendTo(r->InputPort(), empty);
  got = sink.Recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(Peer::Len(*r), 2u);
}

TEST(RtpRetranslator, NackResendArrivesByteIdentical) {
  auto capture = std::make_shared<CaptureSink>();
  Udp sink, sender;
  auto r = newRelay(30000, sink.port, logger::Logger::Make({capture}, -1));
  ASSERT_TRUE(r);
  r->Start();

  // Canonical packets with CSRC, extension elements and padding.
  const Bytes a = {0xAB, 0x01}, b = {0x02, 0x03, 0x04};
  RtpHeader h;
  h.Padding = true;
  h.Extension = true;
  h.Marker = true;
  h.PayloadType = 100;
  h.Timestamp = 123456;
  h.SSRC = 0xCAFE;
  h.CSRC = {1, 2};
  h.ExtensionProfile = kOneByteExtensionProfile;
  h.Extensions = {{3, a}, {4, b}};
  std::vector<Bytes> sent;
  for (uint16_t seq : {65535, 0, 1}) {
    h.SequenceNumber = seq;
    auto bytes = MarshalRtp(h, Bytes(300, static_cast<uint8_t>(seq)), 5);
    ASSERT_TRUE(bytes.ok());
    sent.push_back(*bytes);
    sender.SendTo(r->InputPort(), *bytes);
    ASSERT_EQ(sink.Recv(), *bytes);
  }

  for (uint16_t seq : ExpandGenericNack(65535, 0x1)) {  // 65535, then 0
    auto p = r->GetFromBuffer(seq);
    ASSERT_TRUE(p.ok()) << p.status();
    ASSERT_TRUE(r->WriteOneNack(**p).ok());
  }
  EXPECT_EQ(sink.Recv(), sent[0]);
  EXPECT_EQ(sink.Recv(), sent[1]);

  auto missing = r->GetFromBuffer(2);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "key 2 dosn't exist in buffer");

  auto kept = *r->GetFromBuffer(1);
  r->Stop();
  auto st = r->WriteOneNack(*kept);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(capture->Count("\"level\":\"[ERROR]\""), 1u);
  EXPECT_EQ(capture->Count(std::string(st.message())), 1u);
}

TEST(RtpRetranslator, CountsInputLossesAndNackOutcomes) {
  Udp sink, sender;
  auto r = newRelay(30000, sink.port);
  ASSERT_TRUE(r);
  metrics::OutputMetrics registry;
  const auto added = metrics::OutputCounters::Clock::now();
  auto counters = registry.NewCounters("out", "ev", added);
  r->CountInto(counters);
  r->Start();
  EXPECT_EQ(&r->Counters(), counters.get());
  r->CountInto(registry.NewCounters("late", "ev", added));  // once started: ignored
  EXPECT_EQ(&r->Counters(), counters.get());

  // Sequence numbers 10, 11, 13, then a run long enough for 12 to be given
  // up, with one datagram that is no RTP packet in between.
  std::vector<uint16_t> seqs = {10, 11, 13};
  for (int s = 14; s < 14 + SequenceGapCounter::kWindow; ++s) seqs.push_back(s);
  uint64_t bytes = 0;
  for (size_t i = 0; i < seqs.size(); ++i) {
    auto b = rtpBytes(seqs[i], 9000 + i, 0, 20 + i % 7);
    bytes += b.size();
    sender.SendTo(r->InputPort(), b);
    ASSERT_TRUE(sink.Recv()) << i;
    if (i == 1) {
      const Bytes junk = {1, 2, 3};
      bytes += junk.size();
      sender.SendTo(r->InputPort(), junk);
      ASSERT_TRUE(sink.Recv());
    }
  }
  EXPECT_EQ(counters->inputPackets.load(), seqs.size() + 1);
  EXPECT_EQ(counters->inputBytes.load(), bytes);
  EXPECT_EQ(counters->lostPackets.load(), 1u);

  // 11 and 13 are buffered, 12 never came: two re-sent, one missed.
  const NackPair pairs[] = {{11, 0x3}};
  EXPECT_TRUE(r->WriteNacks(pairs).ok());
  EXPECT_TRUE(sink.Recv());
  EXPECT_TRUE(sink.Recv());
  EXPECT_EQ(counters->nackResent.load(), 2u);
  EXPECT_EQ(counters->nackMissed.load(), 1u);
  ASSERT_TRUE(r->WriteOneNack(**r->GetFromBuffer(10)).ok());
  EXPECT_EQ(counters->nackResent.load(), 3u);

  // The first forwarded packet was timed once, however many followed.
  auto families = registry.Collect();
  auto first = std::find_if(families.begin(), families.end(), [](const auto& f) {
    return f.name == "vidforge_output_first_packet_seconds";
  });
  ASSERT_NE(first, families.end());
  ASSERT_EQ(first->metric.size(), 1u);
  EXPECT_EQ(first->metric[0].histogram.sample_count, 1u);
  EXPECT_LT(first->metric[0].histogram.sample_sum, 10.0);
}

// Bandwidth probes (padding and no payload) never reach the worker, and the
// packets after one go on renumbered so that the worker sees no hole. NACKs
// still name the sender's numbers; a re-send carries the worker's number.
TEST(RtpRetranslator, PaddingOnlyPacketsAreLeftOutAndTheRestRenumbered) {
  Udp sink, sender;
  auto r = newRelay(30000, sink.port);
  ASSERT_TRUE(r);
  metrics::OutputMetrics registry;
  auto counters = registry.NewCounters("out", "ev", metrics::OutputCounters::Clock::now());
  r->CountInto(counters);
  r->Start();

  auto packet = [](uint16_t seq, size_t payload, uint8_t padding) {
    RtpHeader h;
    h.Padding = padding > 0;
    h.PayloadType = 96;
    h.SequenceNumber = seq;
    h.Timestamp = 3000;
    h.SSRC = 0x5555;
    return *MarshalRtp(h, Bytes(payload, 0x42), padding);
  };
  auto renumbered = [](Bytes b, uint16_t seq) {
    b[2] = static_cast<uint8_t>(seq >> 8);
    b[3] = static_cast<uint8_t>(seq);
    return b;
  };
  const Bytes first = packet(100, 500, 0), probe = packet(101, 0, 200),
              second = packet(102, 700, 0), padded = packet(103, 300, 4),
              secondProbe = packet(104, 0, 1);
  for (const Bytes* b : {&first, &probe, &second, &padded, &secondProbe}) {
    sender.SendTo(r->InputPort(), *b);
  }
  // The probe is left out: what follows it arrives one number lower.
  EXPECT_EQ(sink.Recv(), first);
  EXPECT_EQ(sink.Recv(), renumbered(second, 101));
  EXPECT_EQ(sink.Recv(), renumbered(padded, 102));
  const Bytes third = packet(105, 100, 0);
  sender.SendTo(r->InputPort(), third);
  EXPECT_EQ(sink.Recv(), renumbered(third, 103));
  EXPECT_EQ(counters->droppedPaddingOnly.load(), 2u);
  EXPECT_EQ(counters->inputPackets.load(), 6u);
  EXPECT_EQ(counters->lostPackets.load(), 0u);

  // The sender's 102 and 103, asked for by the sender's numbers, go out
  // under the worker's; its probe 101 was never kept.
  const NackPair pairs[] = {{101, 0x3}};
  EXPECT_TRUE(r->WriteNacks(pairs).ok());
  EXPECT_EQ(sink.Recv(), renumbered(second, 101));
  EXPECT_EQ(sink.Recv(), renumbered(padded, 102));
  EXPECT_EQ(counters->nackResent.load(), 2u);
  EXPECT_EQ(counters->nackMissed.load(), 1u);
}

// The first sender holds the input; another source is refused until the
// sender has been silent for the takeover time, then takes its place.
TEST(RtpRetranslator, TakesPacketsFromOneSourceAtATime) {
  auto capture = std::make_shared<CaptureSink>();
  ManualClock clock;
  Udp sink, sender, stranger;
  configs::Config config = configWithSpan(30000);
  config.InputSourceTakeoverMs = 1000;
  auto made = NewRTPRetranslator(config, ":0", fmt::format(":{}", sink.port),
                                 logger::Logger::Make({capture}, -1), clock.Fn());
  ASSERT_TRUE(made.ok()) << made.status();
  auto& r = *made;
  metrics::OutputMetrics registry;
  auto counters = registry.NewCounters("out", "ev", metrics::OutputCounters::Clock::now());
  r->CountInto(counters);
  r->Start();

  sender.SendTo(r->InputPort(), rtpBytes(1, 90));
  EXPECT_EQ(sink.Recv(), rtpBytes(1, 90));
  // Same SSRC and the next numbers: still another source.
  for (uint16_t seq = 2; seq < 12; ++seq) stranger.SendTo(r->InputPort(), rtpBytes(seq, 90));
  stranger.SendTo(r->InputPort(), Bytes{1, 2, 3});
  clock.nowMs = 999;
  sender.SendTo(r->InputPort(), rtpBytes(20, 90));
  EXPECT_EQ(sink.Recv(), rtpBytes(20, 90));
  EXPECT_EQ(counters->droppedOtherSource.load(), 11u);
  EXPECT_FALSE(r->GetFromBuffer(2).ok());
  EXPECT_EQ(capture->Count("input datagram from another source dropped"), 1u);
  EXPECT_EQ(capture->Count(fmt::format("\"latched\":\"127.0.0.1:{}\"", sender.port)), 1u);

  // A second of silence from the sender: the stranger takes over.
  clock.nowMs = 1999;
  stranger.SendTo(r->InputPort(), rtpBytes(500, 900));
  EXPECT_EQ(sink.Recv(), rtpBytes(500, 900));
  sender.SendTo(r->InputPort(), rtpBytes(21, 90));
  stranger.SendTo(r->InputPort(), rtpBytes(501, 900));
  EXPECT_EQ(sink.Recv(), rtpBytes(501, 900));
  EXPECT_EQ(counters->droppedOtherSource.load(), 12u);
  EXPECT_EQ(capture->Count("input source taken over"), 1u);
  EXPECT_EQ(capture->Count(fmt::format("\"previous\":\"127.0.0.1:{}\"", sender.port)), 1u);
  EXPECT_EQ(capture->Count(fmt::format("\"source\":\"127.0.0.1:{}\"", stranger.port)), 2u);
  EXPECT_EQ(capture->Lines().size(), 3u);  // two refusals a second apart, one takeover
}

// Whether `ready` holds within `limit`, asked every millisecond.
template <typename F>
bool eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Datagrams that reach `sink` until the relay forwards `last`, which must be
// the only one of its bytes: the relay keeps their order.
int forwardedBefore(Udp& sink, const Bytes& last) {
  int n = 0;
  for (auto got = sink.Recv(); got.has_value(); got = sink.Recv()) {
    if (*got == last) return n;
    ++n;
  }
  ADD_FAILURE() << "the last datagram never arrived";
  return n;
}

TEST(RtpRetranslator, HoldsTheSenderToItsRateBoundAndAllInputToFourTimesThat) {
  auto capture = std::make_shared<CaptureSink>();
  ManualClock clock;  // stands still: the bounds refill only when it moves
  Udp sink, sender, stranger;
  configs::Config config = configWithSpan(30000);
  config.MaxInputPacketRate = 20;  // 80 datagrams of any source
  config.MaxInputBitrateKbit = 0;
  auto r = newRelayWith(config, sink.port, logger::Logger::Make({capture}, -1), clock);
  ASSERT_TRUE(r);
  metrics::OutputMetrics registry;
  auto counters = registry.NewCounters("out", "ev", metrics::OutputCounters::Clock::now());
  r->CountInto(counters);
  r->Start();

  sender.SendTo(r->InputPort(), rtpBytes(1, 90));  // latches
  // Few enough for the socket's queue while the reader waits for room.
  for (int i = 0; i < 30; ++i) stranger.SendTo(r->InputPort(), rtpBytes(7, 90));
  for (uint16_t seq = 2; seq <= 30; ++seq) sender.SendTo(r->InputPort(), rtpBytes(seq, 90));
  for (int i = 0; i < 40; ++i) stranger.SendTo(r->InputPort(), rtpBytes(7, 90));
  ASSERT_TRUE(eventually([&] { return counters->inputPackets.load() == 100; }));
  clock.nowMs = 1000;  // a second later both bounds are full again
  const Bytes last = rtpBytes(31, 180);
  sender.SendTo(r->InputPort(), last);

  // The sender's first 20 datagrams went on, its other 10 were over its
  // bound; the stranger's were refused as such until all input read was
  // over its bound, at the 80th datagram.
  EXPECT_EQ(forwardedBefore(sink, last), 20);
  EXPECT_EQ(counters->inputPackets.load(), 101u);
  EXPECT_EQ(counters->droppedOtherSource.load(), 50u);
  EXPECT_EQ(counters->droppedOverRate.load(), 30u);
  EXPECT_EQ(counters->droppedQueueFull.load(), 0u);
  EXPECT_TRUE(r->GetFromBuffer(20).ok());
  EXPECT_FALSE(r->GetFromBuffer(21).ok());  // never buffered either
  EXPECT_EQ(capture->Count("input over its rate bound: datagrams dropped"), 1u);
}

TEST(RtpRetranslator, CountsWhatTheKernelDropsWhileTheReaderWaitsForItsBound) {
  ManualClock clock;
  Udp sink, sender;
  configs::Config config = configWithSpan(30000);
  config.MaxInputPacketRate = 1;
  auto r = newRelayWith(config, sink.port, logger::Logger::Discard(), clock);
  ASSERT_TRUE(r);
  metrics::OutputMetrics registry;
  auto counters = registry.NewCounters("out", "ev", metrics::OutputCounters::Clock::now());
  r->CountInto(counters);
  r->Start();

  // Far more than the socket's queue holds while the reader waits for room
  // (it reads one batch per wait).
  constexpr uint64_t kSent = 3000;
  for (uint64_t i = 0; i < kSent; ++i)
    sender.SendTo(r->InputPort(), rtpBytes(static_cast<uint16_t>(i), 90, 0, 1000));
  EXPECT_EQ(sink.Recv(), rtpBytes(0, 90, 0, 1000));
  // A datagram reports the drops before it was queued: once the queue has
  // room again, one more tells the whole count.
  uint64_t more = 0;
  auto accounted = [&] {
    return counters->inputPackets.load() + counters->droppedQueueFull.load() == kSent + more;
  };
  while (!accounted() && more < 50) {
    ++more;
    sender.SendTo(r->InputPort(), rtpBytes(50000, 90));
    eventually(accounted, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(accounted()) << counters->inputPackets.load() << " read, "
                           << counters->droppedQueueFull.load() << " dropped by the kernel";
  EXPECT_GT(counters->droppedQueueFull.load(), 0u);
  // All that was read but the first was over the bound.
  EXPECT_EQ(counters->droppedOverRate.load(), counters->inputPackets.load() - 1);
  clock.nowMs = 10000;
  const Bytes last = rtpBytes(60000, 180);
  sender.SendTo(r->InputPort(), last);
  EXPECT_EQ(forwardedBefore(sink, last), 0);
}

TEST(RtpRetranslator, StopEndsTheReaderClosesThePortsAndEmptiesTheBuffer) {
  auto capture = std::make_shared<CaptureSink>();
  Udp sink, sender;
  auto r = newRelay(30000, sink.port, logger::Logger::Make({capture}, -1));
  ASSERT_TRUE(r);
  r->Start();
  r->Start();  // no second reader
  for (uint16_t seq = 5; seq < 8; ++seq) {
    sender.SendTo(r->InputPort(), rtpBytes(seq, 0));
    ASSERT_TRUE(sink.Recv());
  }
  ASSERT_TRUE(r->GetFromBuffer(5).ok());
  const uint16_t port = r->InputPort();

  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { r->Stop(); });
  for (auto& t : stoppers) t.join();
  r->Stop();

  EXPECT_EQ(capture->Count("\"level\":\"[INFO]\""), 1u);
  EXPECT_EQ(capture->Count("\"msg\":\"video exit\""), 1u);
  for (uint16_t seq = 5; seq < 8; ++seq) {
    auto p = r->GetFromBuffer(seq);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.status().message(), fmt::format("key {} dosn't exist in buffer", seq));
  }
  // The input port can be bound again: the socket is closed, not leaked.
  auto again = NewRTPRetranslator(configWithSpan(30000), fmt::format(":{}", port),
                                  fmt::format(":{}", sink.port), logger::Logger::Discard());
  EXPECT_TRUE(again.ok()) << again.status();
  // A stopped relay never starts again.
  r->Start();
  EXPECT_EQ(capture->Count("video exit"), 1u);
}

// Writes slowly, so that a relay logging every datagram falls behind its input.
class SlowSink : public CaptureSink {
 public:
  void Write(std::string_view line) override {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    CaptureSink::Write(line);
  }
};

TEST(RtpRetranslator, StopReturnsWhileDatagramsKeepArriving) {
  auto capture = std::make_shared<SlowSink>();
  Udp sink, sender;
  auto r = newRelay(30000, sink.port, logger::Logger::Make({capture}, -1));
  ASSERT_TRUE(r);
  r->Start();
  std::atomic<bool> done{false}, floodEnded{false};
  std::thread flood([&] {
    const Bytes d = {1, 2, 3};  // not RTP: each one is logged
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(r->InputPort());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
      ::sendto(sender.fd.Get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    floodEnded = true;
  });
  ASSERT_TRUE(sink.Recv());  // the relay is busy forwarding
  r->Stop();
  EXPECT_FALSE(floodEnded.load()) << "Stop waited for the input to go quiet";
  done = true;
  flood.join();
  EXPECT_EQ(capture->Count("video exit"), 1u);
}

TEST(RtpRetranslator, NackLookupsRaceForwardingEvictionAndStop) {
  // A short span makes every insertion past 2000 evict, while another thread
  // looks packets up and re-sends them, and a third one stops the relay.
  Udp sink, sender;
  auto r = newRelay(1, sink.port);
  ASSERT_TRUE(r);
  r->Start();
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    for (uint32_t i = 0; i < 200000 && !stop.load(); ++i) {
      sender.SendTo(r->InputPort(), rtpBytes(static_cast<uint16_t>(i), i * 1000));
    }
  });
  std::atomic<int> found{0}, wrong{0};
  std::thread nacks([&] {
    for (uint32_t i = 0; !stop.load(); i = (i + 7) % 65536) {
      auto p = r->GetFromBuffer(static_cast<uint16_t>(i));
      if (!p.ok()) continue;
      ++found;
      if ((*p)->SequenceNumber() != i) ++wrong;
      (void)r->WriteOneNack(**p);
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (found.load() < 100 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GE(found.load(), 100);
  r->Stop();
  EXPECT_FALSE(r->GetFromBuffer(0).ok());
  stop = true;
  feed.join();
  nacks.join();
  EXPECT_EQ(wrong.load(), 0);
  for (uint32_t s = 0; s < 65536; ++s) {
    ASSERT_FALSE(r->GetFromBuffer(static_cast<uint16_t>(s)).ok()) << s;
  }
}

TEST(RtpRetranslator, StopWithoutStartClosesSockets) {
  auto capture = std::make_shared<CaptureSink>();
  Udp sink;
  auto r = newRelay(30000, sink.port, logger::Logger::Make({capture}, -1));
  ASSERT_TRUE(r);
  const uint16_t port = r->InputPort();
  r->Stop();
  EXPECT_EQ(capture->Count("video exit"), 0u);
  auto again = NewRTPRetranslator(configWithSpan(30000), fmt::format(":{}", port),
                                  fmt::format(":{}", sink.port), logger::Logger::Discard());
  EXPECT_TRUE(again.ok()) << again.status();
}

TEST(RtpRetranslator, ConstructionFailures) {
  Udp taken;
  sys::UniqueFd any(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(any.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::getsockname(any.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t busy = ntohs(sa.sin_port);

  struct Case {
    std::string listen, send, error;
  };
  std::vector<Case> cases = {
      {fmt::format(":{}", busy), ":9", fmt::format("listen udp :{}: Address already in use", busy)},
      {"5000", ":9", "address 5000: missing port in address"},
      {":abc", ":9", "address :abc: invalid port"},
      {":70000", ":9", "address :70000: invalid port"},
      {":0", "", "address : missing port in address"},
      {":0", "example:9", "address example:9: host is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    auto r = NewRTPRetranslator(configWithSpan(30000), c.listen, c.send, logger::Logger::Discard());
    ASSERT_FALSE(r.ok()) << c.listen << " " << c.send;
    EXPECT_EQ(r.status().message(), c.error);
  }
}

// ---- lines that input could repeat without end ----

TEST(RtpRetranslatorLogs, AFloodOfInvalidDatagramsIsOneLineASecond) {
  auto capture = std::make_shared<CaptureSink>();
  Udp sink, sender;
  ManualClock clock;
  auto r =
      newRelayWith(configWithSpan(30000), sink.port, logger::Logger::Make({capture}, -1), clock);
  ASSERT_TRUE(r);
  r->Start();
  // Bursts small enough for the socket buffers; every datagram is forwarded.
  const Bytes bad = {0x80, 0x60, 0x00};
  auto sendBad = [&](int n) {
    for (int i = 0; i < n; ++i) {
      sender.SendTo(r->InputPort(), bad);
      ASSERT_TRUE(sink.Recv()) << i;
    }
  };
  const std::string msg =
      "\"msg\":\"can't unmarshal rtp packet: RTP header size insufficient: 3 < 12\\n\"";

  sendBad(2000);
  EXPECT_EQ(capture->Lines().size(), 1u);
  EXPECT_EQ(capture->Count(msg + "}"), 1u) << "the first line is the plain one";
  EXPECT_LT(logBytes(*capture), 400u);

  clock.nowMs += 999;
  sendBad(10);
  EXPECT_EQ(capture->Lines().size(), 1u);

  clock.nowMs += 1;  // a second after the first line
  sendBad(1);
  ASSERT_EQ(capture->Lines().size(), 2u);
  EXPECT_EQ(capture->Count(msg + ",\"suppressed\":2009}"), 1u) << capture->Lines()[1];

  clock.nowMs += 60000;  // quiet for a minute: the next one is plain again
  sendBad(1);
  ASSERT_EQ(capture->Lines().size(), 3u);
  EXPECT_EQ(capture->Count(msg + "}"), 2u);
}

TEST(RtpRetranslatorLogs, ANackOfThousandsOfMissingPacketsIsOneLine) {
  auto capture = std::make_shared<CaptureSink>();
  Udp sink, sender;
  ManualClock clock;
  auto r =
      newRelayWith(configWithSpan(30000), sink.port, logger::Logger::Make({capture}, -1), clock);
  ASSERT_TRUE(r);
  r->Start();
  for (uint16_t seq : {uint16_t(10), uint16_t(12)}) {
    sender.SendTo(r->InputPort(), rtpBytes(seq, 0));
    ASSERT_TRUE(sink.Recv());
  }

  // 4096 entries of 17 packets each, from 10 on: 69632 sequence numbers,
  // so they wrap, and 10 and 12, the only ones buffered, are named twice.
  std::vector<NackPair> pairs;
  for (uint32_t i = 0; i < 4096; ++i) {
    pairs.push_back({static_cast<uint16_t>(10 + 17 * i), 0xFFFF});
  }
  EXPECT_TRUE(r->WriteNacks(pairs).ok());
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(sink.Recv(), rtpBytes(10, 0));
    EXPECT_EQ(sink.Recv(), rtpBytes(12, 0));
  }
  const size_t missed = 4096 * 17 - 4;
  ASSERT_EQ(capture->Lines().size(), 1u);
  EXPECT_LT(logBytes(*capture), 400u);
  EXPECT_EQ(capture->Count("\"level\":\"[WARN]\""), 1u);
  EXPECT_EQ(capture->Count(fmt::format("\"msg\":\"key 11 dosn't exist in buffer\",\"missed\":{},"
                                       "\"missedSeqs\":\"11 13 14 15 16 17 18 19\"}}",
                                       missed)),
            1u)
      << capture->Lines()[0];

  // Inside the second no further line; the next one counts what it left out.
  EXPECT_EQ(r->WriteNacks(std::vector<NackPair>(100, {40000, 0x0001})).message(),
            "all nacks not found in buffer");
  EXPECT_EQ(capture->Lines().size(), 1u);
  clock.nowMs += 1000;
  EXPECT_FALSE(r->WriteNacks(std::vector<NackPair>{{500, 0}}).ok());
  ASSERT_EQ(capture->Lines().size(), 2u);
  EXPECT_EQ(capture->Count("\"msg\":\"key 500 dosn't exist in buffer\",\"suppressed\":200,"
                           "\"missed\":1,\"missedSeqs\":\"500\"}"),
            1u)
      << capture->Lines()[1];
}

TEST(RtpRetranslatorLogs, FailedNackResendsAreOneErrorLinePerCall) {
  auto capture = std::make_shared<CaptureSink>();
  auto sink = std::make_unique<Udp>();
  Udp sender;
  ManualClock clock;
  auto r =
      newRelayWith(configWithSpan(30000), sink->port, logger::Logger::Make({capture}, -1), clock);
  ASSERT_TRUE(r);
  r->Start();
  for (uint16_t seq = 0; seq < 32; ++seq) {
    sender.SendTo(r->InputPort(), rtpBytes(seq, 0));
    ASSERT_TRUE(sink->Recv());
  }
  // Nobody listens on the pipeline port any more: on loopback every other
  // send on the connected socket reports the refusal of the one before.
  const uint16_t gone = sink->port;
  sink.reset();
  std::vector<NackPair> pairs(200, {0, 0xFFFF});
  EXPECT_TRUE(r->WriteNacks(pairs).ok());
  ASSERT_EQ(capture->Lines().size(), 1u);
  EXPECT_EQ(capture->Count("\"level\":\"[ERROR]\""), 1u);
  EXPECT_EQ(capture->Count(fmt::format("\"msg\":\"write udp :{}: ", gone)), 1u);
  EXPECT_EQ(capture->Count("\"failed\":"), 1u) << capture->Lines()[0];
  EXPECT_LT(logBytes(*capture), 400u);
}

}  // namespace
}  // namespace vf::transcoder
