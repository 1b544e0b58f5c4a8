// The per-output series on "/metrics" of a running service with the real
// worker: they appear with the output, follow its input, NACKs, key frames
// and worker restarts, and leave with it.

#include <arpa/inet.h>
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

class OutputMetricsTest : public ServiceApiTest {
 protected:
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
};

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

  // 20 and 21 are buffered; 10 never came.
  EXPECT_TRUE(Nack("om-1", {{20, 0x1}}).ok());
  (void)Nack("om-1", {{10, 0}});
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

}  // namespace
}  // namespace vf::e2e
