// The per-output series on "/metrics" of a running service with the real
// worker: they appear with the output, follow its input, NACKs, key frames
// and worker restarts, and leave with it. What the worker sends is read from
// it at scrape time: it follows live media, and a worker that does not answer
// neither holds the scrape nor hides the output's other series.

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/api_test_fixture.h"
#include "fakes/callbacks/fake_callbacks.h"
#include "tools/sys/unique_fd.h"
#include "worker/harness.h"

namespace vf::e2e {
namespace {

// The value of the sample line "<series> <value>" in an exposition text.
std::optional<double> sample(const std::string& text, const std::string& series) {
  const std::string prefix = series + " ";
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(prefix)) return std::stod(std::string(line.substr(prefix.size())));
    at = end + 1;
  }
  return std::nullopt;
}

std::string of(const std::string& name, const std::string& extra = "") {
  return name + "{event_id=\"ev-om\",output_id=\"om-1\"" + extra + "}";
}

// An RTP packet: fixed header (version 2, payload type 96) and 100 bytes.
std::vector<uint8_t> rtp(uint16_t seq) {
  std::vector<uint8_t> b(112, 0);
  b[0] = 0x80;
  b[1] = 96;
  b[2] = static_cast<uint8_t>(seq >> 8);
  b[3] = static_cast<uint8_t>(seq);
  b[4] = static_cast<uint8_t>(seq >> 4);  // timestamp
  b[8] = 0x12;                            // SSRC
  return b;
}

// A UDP socket on 127.0.0.1 standing in for an output's target.
class TargetSocket {
 public:
  TargetSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    int size = 8 << 20;
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int Port() const { return port_; }
  // Reads every datagram waiting now and adds them to the totals.
  void Drain() {
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t got = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
      if (got < 0) return;
      ++packets;
      bytes += static_cast<double>(got);
    }
  }
  double packets = 0;
  double bytes = 0;

 private:
  sys::UniqueFd fd_;
  int port_ = 0;
};

class OutputMetricsTest : public ServiceApiTest {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  std::string Scrape() {
    httplib::Client http("127.0.0.1", ports_.http);
    http.set_connection_timeout(5);
    http.set_read_timeout(5);
    auto res = http.Get("/metrics");
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->body : "";
  }
  // Scrapes until `series` has the value `want` (or 10 s passed); the last text.
  std::string WaitValue(const std::string& series, double want) {
    const auto until = Clock::now() + 10s;
    std::string text;
    do {
      text = Scrape();
      if (sample(text, series) == want) break;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < until);
    return text;
  }
  // Scrapes until `series` is served (or 10 s passed); the last text.
  std::string WaitPresent(const std::string& series) {
    const auto until = Clock::now() + 10s;
    std::string text;
    do {
      text = Scrape();
      if (sample(text, series).has_value()) break;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < until);
    return text;
  }
  // The row of `id` in the answer of "/outputs" (null when absent).
  nlohmann::json Row(const std::string& id) {
    httplib::Client http("127.0.0.1", ports_.pprof);
    http.set_connection_timeout(5);
    http.set_read_timeout(5);
    auto res = http.Get("/outputs");
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return nullptr;
    const auto answer = nlohmann::json::parse(res->body);
    for (const auto& row : answer.at("outputs"))
      if (row.at("id") == id) return row;
    ADD_FAILURE() << "no row " << id << " in " << res->body;
    return nullptr;
  }
  // Adds output om-1 (VP8 to VP8, 320x240@15) sending to `target`, kept
  // alive, and waits for its worker; its input port.
  int AddOutput(int target) {
    auto req = AddRequest("om-1", "ev-om", target, vidforge::VP8, vidforge::VP8);
    req.mutable_quality()->set_width(320);
    req.mutable_quality()->set_height(240);
    req.mutable_quality()->set_framerate(15);
    req.mutable_quality()->set_bitratekbitsec(300);
    vidforge::AddVideoOutputResponse added;
    auto st = Add(req, &added);
    EXPECT_TRUE(st.ok()) << st.error_message() << Output();
    pinger_->Add("om-1");
    EXPECT_TRUE(WaitWorkers(1, 10s)) << Output();
    return added.inputaddress().port();
  }
};

const char* const kSentSeries[] = {"vidforge_output_sent_frames_total",
                                   "vidforge_output_sent_packets_total",
                                   "vidforge_output_sent_bytes_total"};

TEST_F(OutputMetricsTest, PerOutputSeriesFollowTheOutputAndLeaveWithIt) {
  env_["TRANSLATOR_REGULATIVE_NACK_INTERVAL_MS"] = "0";
  env_["REGULATIVE_PLI_INTERVAL_MS"] = "0";
  StartService();
  auto text = Scrape();
  EXPECT_EQ(sample(text, "vidforge_outputs"), 0.0) << text;
  EXPECT_EQ(text.find("output_id"), std::string::npos) << text;

  fakes::FakeCallbacks callbacks;
  auto req = AddRequest("om-1", "ev-om", target_);
  req.mutable_callbackaddress()->set_ip("127.0.0.1");
  req.mutable_callbackaddress()->set_port(callbacks.Port());
  vidforge::AddVideoOutputResponse added;
  ASSERT_TRUE(Add(req, &added).ok()) << Output();
  pinger_->Add("om-1");
  const int input = added.inputaddress().port();
  ASSERT_TRUE(WaitWorkers(1, 10s)) << Output();
  // The worker serves its control port once its pipeline (and so the port
  // the relay sends to) is set up.
  ASSERT_TRUE(service_->WaitEntry(
      [](const nlohmann::json& j) {
        return j.value("msg", "").find("Start serve at 127.0.0.1:") != std::string::npos;
      },
      10s))
      << Output();
  text = Scrape();
  EXPECT_EQ(sample(text, "vidforge_outputs"), 1.0) << text;
  EXPECT_EQ(sample(text, of("vidforge_output_input_packets_total")), 0.0) << text;
  EXPECT_EQ(sample(text, of("vidforge_output_worker_starts_total")), 1.0) << text;
  EXPECT_GT(sample(text, of("vidforge_output_worker_resident_memory_bytes")).value_or(0), 1e5)
      << text;
  EXPECT_TRUE(sample(text, of("vidforge_output_worker_cpu_seconds_total")).has_value()) << text;

  // 400 packets with sequence numbers 1..401 but for 10.
  sys::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(input));
  int sent = 0;
  for (uint16_t seq = 1; seq <= 401; ++seq) {
    if (seq == 10) continue;
    auto b = rtp(seq);
    ASSERT_EQ(
        ::sendto(sock.Get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(b.size()));
    ++sent;
    if (seq % 50 == 0) std::this_thread::sleep_for(5ms);  // stay within socket buffers
  }
  text = WaitValue(of("vidforge_output_input_packets_total"), sent);
  EXPECT_EQ(sample(text, of("vidforge_output_input_packets_total")), sent) << text;
  EXPECT_EQ(sample(text, of("vidforge_output_input_bytes_total")), sent * 112.0) << text;
  EXPECT_EQ(sample(text, of("vidforge_output_input_lost_packets_total")), 1.0) << text;
  EXPECT_EQ(sample(text, "vidforge_output_first_packet_seconds_count"), 1.0) << text;

  // 20 and 21 are buffered; 10 never came. One request: the regulator takes
  // at most one a millisecond even with a zero interval.
  EXPECT_TRUE(Nack("om-1", {{20, 0x1}, {10, 0}}).ok());
  text = WaitValue(of("vidforge_output_nack_resent_packets_total"), 2);
  EXPECT_EQ(sample(text, of("vidforge_output_nack_resent_packets_total")), 2.0) << text;
  EXPECT_EQ(sample(text, of("vidforge_output_nack_missed_packets_total")), 1.0) << text;

  ASSERT_TRUE(KeyFrame("om-1").ok());
  text = WaitValue(of("vidforge_output_encoder_keyframe_requests_total"), 1);
  EXPECT_EQ(sample(text, of("vidforge_output_encoder_keyframe_requests_total")), 1.0) << text;

  // The worker asks for a key frame soon after it starts; the caller hears it.
  ASSERT_TRUE(callbacks.WaitCalls(1, 10s)) << Output();
  text = WaitValue(of("vidforge_output_caller_keyframe_requests_total"), callbacks.Calls().size());
  const auto toCaller = sample(text, of("vidforge_output_caller_keyframe_requests_total"));
  ASSERT_TRUE(toCaller.has_value()) << text;
  EXPECT_GE(*toCaller, 1.0);
  EXPECT_LE(*toCaller, callbacks.Calls().size());

  // A killed worker is counted by its reason and replaced.
  auto workers = service_->Workers();
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
  text = WaitValue(of("vidforge_output_worker_starts_total"), 2);
  EXPECT_EQ(sample(text, of("vidforge_output_worker_starts_total")), 2.0) << text;
  EXPECT_EQ(sample(text, of("vidforge_output_worker_exits_total", ",reason=\"signal\"")), 1.0)
      << text;
  EXPECT_EQ(sample(text, of("vidforge_output_worker_exits_total", ",reason=\"exit_status\"")), 0.0)
      << text;
  EXPECT_EQ(sample(text, of("vidforge_output_worker_exits_total", ",reason=\"ping_timeout\"")), 0.0)
      << text;
  // The counters of the relay carry on across the restart.
  EXPECT_EQ(sample(text, of("vidforge_output_input_packets_total")), sent) << text;

  pinger_->Remove("om-1");
  ASSERT_TRUE(Remove("om-1").ok());
  ASSERT_TRUE(service_->WaitMsg("transcoder om-1 removed, eventID = ev-om", 5s));
  text = Scrape();
  EXPECT_EQ(text.find("output_id=\"om-1\""), std::string::npos) << text;
  EXPECT_EQ(sample(text, "vidforge_outputs"), 0.0) << text;
  // The service-wide histogram keeps what it saw.
  EXPECT_EQ(sample(text, "vidforge_output_first_packet_seconds_count"), 1.0) << text;
}

TEST_F(OutputMetricsTest, SentSeriesFollowLiveMediaAndLeaveWithTheOutput) {
  StartService();
  TargetSocket target;
  const int input = AddOutput(target.Port());
  // The worker answers once its control server is up; nothing was encoded yet.
  auto text = WaitPresent(of("vidforge_output_sent_frames_total"));
  for (const char* name : kSentSeries) EXPECT_EQ(sample(text, of(name)), 0.0) << name << text;

  workertest::GstPipeline sender(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=15/1 ! "
      "vp8enc deadline=1 keyframe-max-dist=10 ! rtpvp8pay ! udpsink host=127.0.0.1 port=" +
      std::to_string(input));
  ASSERT_TRUE(sender.Ok());

  // What the scrape reports lies between what reached the target before it
  // and what reached it after (sending is synchronous on loopback).
  double lastFrames = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto until = Clock::now() + 20s;
    std::optional<double> frames;
    do {
      std::this_thread::sleep_for(300ms);
      target.Drain();
      const double packetsBefore = target.packets, bytesBefore = target.bytes;
      text = Scrape();
      // A packet counted just before the scrape may still be on its way.
      std::this_thread::sleep_for(100ms);
      target.Drain();
      frames = sample(text, of("vidforge_output_sent_frames_total"));
      const auto packets = sample(text, of("vidforge_output_sent_packets_total"));
      const auto bytes = sample(text, of("vidforge_output_sent_bytes_total"));
      ASSERT_TRUE(frames && packets && bytes) << text;
      EXPECT_GE(*packets, packetsBefore);
      EXPECT_LE(*packets, target.packets);
      EXPECT_GE(*bytes, bytesBefore);
      EXPECT_LE(*bytes, target.bytes);
      // The payloader sends each encoded frame in one packet or more.
      EXPECT_LE(*frames, *packets);
    } while (*frames <= lastFrames + 2 && Clock::now() < until);
    EXPECT_GT(*frames, lastFrames + 2) << "no frames sent while media flows\n" << Output();
    lastFrames = *frames;
  }
  EXPECT_GT(target.packets, 0.0);

  // The live view carries the same figures, read the same way.
  const auto row = Row("om-1");
  ASSERT_TRUE(row.is_object());
  ASSERT_TRUE(row.at("sent_frames").is_number_unsigned()) << row.dump();
  EXPECT_GE(row.at("sent_frames").get<double>(), lastFrames);
  EXPECT_GE(row.at("sent_packets").get<double>(), row.at("sent_frames").get<double>());
  EXPECT_GT(row.at("sent_bytes").get<double>(), row.at("sent_packets").get<double>());

  pinger_->Remove("om-1");
  ASSERT_TRUE(Remove("om-1").ok());
  ASSERT_TRUE(service_->WaitMsg("transcoder om-1 removed, eventID = ev-om", 5s));
  text = Scrape();
  for (const char* name : kSentSeries)
    EXPECT_EQ(text.find(name), std::string::npos) << name << text;
}

TEST_F(OutputMetricsTest, InputThatDecodesToNothingIsOneWarningAndAGaugeUntilPicturesCome) {
  StartService();
  TargetSocket target;
  const int input = AddOutput(target.Port());  // VP8 in
  const std::string gauge = of("vidforge_output_input_undecodable");
  EXPECT_EQ(sample(WaitPresent(gauge), gauge), 0.0);

  auto h264 = std::make_unique<workertest::GstPipeline>(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=15/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast ! rtph264pay pt=102 ssrc=1234567 ! "
      "udpsink host=127.0.0.1 port=" +
      std::to_string(input));
  ASSERT_TRUE(h264->Ok());
  ASSERT_TRUE(service_->WaitMsg("input arrives but no picture is decoded", 30s)) << Output();
  const std::string line = LineWith(service_->Stdout(), "input arrives but no picture");
  EXPECT_NE(line.find("\"level\":\"[WARN]\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"payloadType\":102,"), std::string::npos) << line;
  EXPECT_NE(line.find("\"ssrc\":1234567"), std::string::npos) << line;
  EXPECT_EQ(sample(WaitValue(gauge, 1), gauge), 1.0);
  EXPECT_EQ(Row("om-1").at("input_undecodable"), true);
  h264.reset();

  workertest::GstPipeline vp8(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=15/1 ! "
      "vp8enc deadline=1 keyframe-max-dist=10 ! rtpvp8pay ! udpsink host=127.0.0.1 port=" +
      std::to_string(input));
  ASSERT_TRUE(vp8.Ok());
  ASSERT_TRUE(service_->WaitMsg("pictures decoded again", 30s)) << Output();
  EXPECT_EQ(sample(WaitValue(gauge, 0), gauge), 0.0);
  EXPECT_EQ(Row("om-1").at("input_undecodable"), false);
  const std::string out = service_->Stdout();
  size_t warnings = 0;
  for (size_t at = out.find("input arrives but no picture"); at != std::string::npos;
       at = out.find("input arrives but no picture", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << "one warning per output";
}

TEST_F(OutputMetricsTest, StoppedWorkerDoesNotHoldTheScrape) {
  // Long enough that neither side's ping watchdog ends the stopped worker.
  env_["MAX_PING_TIME_MS"] = "6000";
  StartService();
  AddOutput(target_);
  auto text = WaitPresent(of("vidforge_output_sent_frames_total"));
  ASSERT_TRUE(sample(text, of("vidforge_output_sent_frames_total")).has_value()) << Output();
  auto workers = service_->Workers();
  ASSERT_EQ(workers.size(), 1u);

  ASSERT_EQ(::kill(workers[0], SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{workers[0]};
  // The reading's deadline is 250 ms; the bound is generous for a loaded
  // machine, and far below the 5 s the client would wait.
  constexpr auto kBound = 2500ms;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto t0 = Clock::now();
    text = Scrape();
    EXPECT_LT(Clock::now() - t0, kBound);
    for (const char* name : kSentSeries) EXPECT_FALSE(sample(text, of(name)).has_value()) << name;
    // Everything else about the output is still served.
    EXPECT_EQ(sample(text, of("vidforge_output_input_packets_total")), 0.0) << text;
    EXPECT_EQ(sample(text, of("vidforge_output_worker_starts_total")), 1.0) << text;
    EXPECT_TRUE(sample(text, of("vidforge_output_worker_cpu_seconds_total")).has_value()) << text;

    t0 = Clock::now();
    const auto row = Row("om-1");
    EXPECT_LT(Clock::now() - t0, kBound);
    ASSERT_TRUE(row.is_object());
    EXPECT_TRUE(row.at("sent_frames").is_null()) << row.dump();
    EXPECT_EQ(row.at("worker_pid"), workers[0]);
  }

  ::kill(workers[0], SIGCONT);
  text = WaitPresent(of("vidforge_output_sent_frames_total"));
  EXPECT_TRUE(sample(text, of("vidforge_output_sent_frames_total")).has_value()) << text;
  EXPECT_EQ(service_->Workers(), workers) << "the worker was not replaced";
}

}  // namespace
}  // namespace vf::e2e
