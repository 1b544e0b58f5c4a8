// An output whose input starts seconds after its worker: the first second of
// output must carry pictures at the requested rate, with RTP timestamps that
// advance like the arrival times. Rate conversion that fills the time since
// the pipeline started would send one copy of the first picture per frame
// interval that passed, at once, and leave every later timestamp that far
// ahead of arrival; a receiver that plays out on its clock holds the picture
// that long or jumps.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "configs/gstconfig.h"
#include "harness.h"
#include "vidforge/vidforge.pb.h"

namespace vf::workertest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFramerate = 25;
// How long the worker plays before its input starts: long enough that
// copies filling it (100) stand far apart from a second of real pictures.
constexpr auto kInputAfter = 4s;
// How long the output is watched from its first packet.
constexpr auto kWatch = 2500ms;

struct Case {
  const char* name;
  configs::MediaProfile profile;
  bool imagefreeze;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Packet {
  Clock::time_point at;
  uint32_t rtpTime;
};

class WorkerFirstPicture : public ::testing::TestWithParam<Case> {};

TEST_P(WorkerFirstPicture, FirstSecondKeepsTheRateAndTimestampsFollowArrival) {
  const Case& c = GetParam();
  const int inPort = FreePort(SOCK_DGRAM);
  UdpReceiver target;
  vidforge::Quality quality;
  quality.set_width(320);
  quality.set_height(240);
  quality.set_framerate(kFramerate);
  quality.set_bitratekbitsec(300);
  const std::string text =
      configs::BuildGstCommand(quality, vidforge::VP8, vidforge::H264, inPort, target.Port(), 96,
                               1234, 90000, c.imagefreeze, "127.0.0.1", c.profile);
  auto worker = StartWorker(FreePort(SOCK_STREAM), text, 0);
  ASSERT_TRUE(worker->WaitStdout("end NewGstreamer", 20s)) << worker->Stdout();
  // The fault grows with the time the pipeline plays without input, so that
  // time must really pass.
  std::this_thread::sleep_for(kInputAfter);
  // Nothing may leave before the input starts.
  EXPECT_FALSE(target.Recv(0ms).has_value()) << "output before any input";

  GstPipeline sender(fmt::format(
      "videotestsrc is-live=true pattern=ball ! "
      "video/x-raw,width=320,height=240,framerate={}/1 ! vp8enc deadline=1 ! rtpvp8pay pt=96 ! "
      "udpsink host=127.0.0.1 port={}",
      kFramerate, inPort));
  ASSERT_TRUE(sender.Ok());

  std::vector<Packet> packets;
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline &&
         (packets.empty() || Clock::now() - packets.front().at < kWatch)) {
    auto d = target.Recv(100ms);
    if (!d || d->size() < 12) continue;
    const auto& p = *d;
    packets.push_back({Clock::now(), uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 |
                                         uint32_t(p[6]) << 8 | uint32_t(p[7])});
  }
  ASSERT_FALSE(packets.empty()) << "no output\n" << worker->Stdout();
  ASSERT_GE(packets.back().at - packets.front().at, 1s) << "the output stopped early";

  // Pictures (distinct timestamps) that left within the first second. A
  // slow machine may bunch a few late ones; copies of the time before the
  // input would add kInputAfter's worth (100).
  std::set<uint32_t> firstSecond;
  for (const auto& p : packets) {
    if (p.at - packets.front().at < 1s) firstSecond.insert(p.rtpTime);
  }
  EXPECT_LE(firstSecond.size(), size_t{2 * kFramerate}) << worker->Stdout();
  EXPECT_GE(firstSecond.size(), size_t{kFramerate / 5}) << worker->Stdout();

  // The RTP clock from the first packet to the last against arrival.
  const double rtpMs = double(packets.back().rtpTime - packets.front().rtpTime) / 90.0;
  const double arrivalMs =
      std::chrono::duration<double, std::milli>(packets.back().at - packets.front().at).count();
  EXPECT_LT(std::abs(rtpMs - arrivalMs), 1000.0)
      << "RTP time " << rtpMs << " ms against arrival " << arrivalMs << " ms\n"
      << worker->Stdout();
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, WorkerFirstPicture,
    ::testing::Values(Case{"standard_imagefreeze", configs::MediaProfile::kStandard, true},
                      Case{"standard", configs::MediaProfile::kStandard, false},
                      Case{"realtime_imagefreeze", configs::MediaProfile::kRealtime, true},
                      Case{"realtime", configs::MediaProfile::kRealtime, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vf::workertest
