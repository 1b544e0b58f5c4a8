// Fuzzes the relay's NACK path: a retransmission buffer with a span and a
// byte bound taken from the input is filled, then the input drives a mix of
// pushes (new keys, repeated keys, timestamps forward, backward and still)
// and generic NACK entries looked up against it. A reference model (a list
// in key order and a map) follows every step. Checked after each step:
//  - the bytes held never exceed the bound, and equal the model's;
//  - entry count and front key equal the model's: the time rule and the byte
//    bound drop the oldest entries, in order;
//  - a NACK returns, in generic NACK order, exactly the packets the model
//    holds, each with the bytes last pushed under its sequence number, and
//    names the rest as missed;
//  - packets handed out stay intact after their entries are dropped.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <vector>

#include "../fuzz_check.h"
#include "vidforge/transcoder/retransmission_buffer.h"
#include "vidforge/transcoder/rtp_packet.h"

namespace {

using vf::transcoder::ExpandGenericNack;
using vf::transcoder::RetransmissionBuffer;
using vf::transcoder::RtpPacket;
using vf::transcoder::RtpPacketPtr;
using Bytes = std::vector<uint8_t>;

// An RTP datagram of `size` bytes (at least 16) whose payload starts with a
// serial number, so that two pushes under one key differ.
Bytes datagram(uint16_t seq, uint32_t ts, size_t size, uint32_t serial) {
  Bytes b(size, static_cast<uint8_t>(serial));
  b[0] = 0x80;
  b[1] = 96;
  b[2] = static_cast<uint8_t>(seq >> 8);
  b[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  std::memset(b.data() + 8, 0x11, 4);
  std::memcpy(b.data() + 12, &serial, sizeof serial);
  return b;
}

// The buffer's rules stated over plain containers.
class Model {
 public:
  Model(int32_t spanMs, size_t maxBytes) : spanMs_(spanMs), maxBytes_(maxBytes) {}

  void Push(uint16_t seq, uint32_t ts, Bytes bytes) {
    auto it = entries_.find(seq);
    bytes_ += bytes.size();
    if (it == entries_.end()) {
      order_.push_back(seq);
      entries_[seq] = {ts, std::move(bytes)};
    } else {
      bytes_ -= it->second.bytes.size();
      it->second = {ts, std::move(bytes)};
    }
    if (order_.size() >= RetransmissionBuffer::kMinEntriesToEvict) {
      int64_t ticks = static_cast<int64_t>(ts) - static_cast<int64_t>(entries_[order_.front()].ts);
      float ageMs = static_cast<float>(ticks) / 90000.0f * 1000.0f;
      if (ageMs > static_cast<float>(spanMs_)) dropFront();
    }
    while (bytes_ > maxBytes_) dropFront();
  }
  const Bytes* Get(uint16_t seq) const {
    auto it = entries_.find(seq);
    return it == entries_.end() ? nullptr : &it->second.bytes;
  }
  size_t Len() const { return order_.size(); }
  size_t ByteCount() const { return bytes_; }
  uint16_t Front() const { return order_.front(); }

 private:
  struct Entry {
    uint32_t ts;
    Bytes bytes;
  };
  void dropFront() {
    bytes_ -= entries_[order_.front()].bytes.size();
    entries_.erase(order_.front());
    order_.pop_front();
  }

  const int32_t spanMs_;
  const size_t maxBytes_;
  std::list<uint16_t> order_;
  std::map<uint16_t, Entry> entries_;
  size_t bytes_ = 0;
};

void checkSame(const RetransmissionBuffer& b, const Model& m, size_t maxBytes) {
  CHECK(b.Bytes() <= maxBytes);
  CHECK(b.Bytes() == m.ByteCount());
  CHECK(b.Len() == m.Len());
  if (m.Len() > 0) CHECK(b.FrontKey() == m.Front());
}

bool same(const RtpPacket& p, const Bytes& want) {
  auto got = p.Bytes();
  return got.size() == want.size() && std::memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const int32_t spanMs = fdp.ConsumeIntegralInRange<int32_t>(0, 40000);
  const size_t maxBytes = fdp.ConsumeIntegralInRange<size_t>(0, 1'000'000);
  RetransmissionBuffer buffer(spanMs, maxBytes);
  Model model(spanMs, maxBytes);
  uint32_t serial = 0;

  // A filled buffer: up to 2600 packets in order, a fixed timestamp step, so
  // that the time rule (from 2000 entries) and the bound both come into play.
  uint16_t seq = fdp.ConsumeIntegral<uint16_t>();
  uint32_t ts = fdp.ConsumeIntegral<uint32_t>();
  const size_t fill = fdp.ConsumeIntegralInRange<size_t>(0, 2600);
  const uint32_t step = fdp.ConsumeIntegralInRange<uint32_t>(0, 3000);
  const size_t fillSize = fdp.ConsumeIntegralInRange<size_t>(16, 300);
  for (size_t i = 0; i < fill; ++i, ++seq, ts += step) {
    Bytes b = datagram(seq, ts, fillSize, ++serial);
    buffer.Push(*RtpPacket::Parse(b));
    model.Push(seq, ts, std::move(b));
  }
  checkSame(buffer, model, maxBytes);

  // Packets handed out by NACKs, with the bytes they had when handed out.
  std::vector<std::pair<RtpPacketPtr, Bytes>> handedOut;
  while (fdp.remaining_bytes() > 0) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:    // the next packet of the stream
      case 1: {  // any key, any timestamp move, any size up to the read size
        if (fdp.ConsumeBool()) {
          ++seq;
          ts += step;
        } else {
          seq = fdp.ConsumeIntegral<uint16_t>();
          ts += fdp.ConsumeIntegral<uint32_t>();
        }
        size_t n = fdp.ConsumeIntegralInRange<size_t>(16, 12000);
        Bytes b = datagram(seq, ts, n, ++serial);
        buffer.Push(*RtpPacket::Parse(b));
        model.Push(seq, ts, std::move(b));
        break;
      }
      default: {  // a generic NACK entry
        uint16_t id = fdp.ConsumeIntegral<uint16_t>();
        if (fdp.ConsumeBool()) id = static_cast<uint16_t>(seq - fdp.ConsumeIntegral<uint8_t>());
        uint16_t lost = fdp.ConsumeIntegral<uint16_t>();
        std::vector<RtpPacketPtr> found;
        std::vector<uint16_t> missed;
        buffer.LookUpNack(id, lost, found, missed);
        size_t f = 0, m = 0;
        for (uint16_t s : ExpandGenericNack(id, lost)) {
          if (const Bytes* want = model.Get(s)) {
            CHECK(f < found.size());
            CHECK(found[f]->SequenceNumber() == s);
            CHECK(same(*found[f], *want));
            if (handedOut.size() < 64) handedOut.emplace_back(found[f], *want);
            ++f;
          } else {
            CHECK(m < missed.size() && missed[m] == s);
            ++m;
          }
        }
        CHECK(f == found.size() && m == missed.size());
        break;
      }
    }
    checkSame(buffer, model, maxBytes);
  }
  for (const auto& [p, want] : handedOut) CHECK(same(*p, want));
  buffer.Clear();
  CHECK(buffer.Len() == 0 && buffer.Bytes() == 0);
  return 0;
}
