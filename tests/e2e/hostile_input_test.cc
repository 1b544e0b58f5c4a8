// Hostile control input against the service as a process: each row sends
// one kind of oversized or malformed request and bounds what it may cost
// (the answer, outputs created, log bytes, memory, /metrics).
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <functional>

#include "e2e/api_test_fixture.h"
#include "e2e/service.h"

namespace vf::e2e {
namespace {

// Resident memory of a process in bytes, or 0.
int64_t RssBytes(pid_t pid) {
  // Reads the VmRSS line of /proc/<pid>/status, given in kB. For example, "VmRSS:   10240 kB"
  // gives 10240 * 1024 = 10485760. `stoll` skips the leading blanks and stops at " kB". A missing
  // file or line gives 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

// Declared early so that a Hostile row's function can take the fixture before the fixture is
// defined.
class HostileInputTest;

struct Hostile {
  const char* name;
  std::function<void(HostileInputTest&)> run;
};

// Lets gtest print a row by its name instead of its bytes.
void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

// Parameterised over Hostile rows. It adds /metrics and log-size probes and two refusal checks to
// the service API fixture.
class HostileInputTest : public ServiceApiTest, public testing::WithParamInterface<Hostile> {
 public:
  // Fetches /metrics from the service's HTTP port. No answer records a failure and returns an
  // empty body, so callers' searches simply fail.
  std::string Metrics() {
    httplib::Client http("127.0.0.1", ports_.http);
    auto res = http.Get("/metrics");
    EXPECT_TRUE(res) << "no answer from /metrics";
    return res ? res->body : "";
  }
  // Bytes the service has written to stdout so far. A difference taken around a call measures what
  // that call cost in log volume.
  std::size_t LogBytes() { return service_->Stdout().size(); }

  // An add request refused with INVALID_ARGUMENT naming the 256-byte limit,
  // that left no output, worker or port behind.
  void ExpectRefusedForLength(const vidforge::AddVideoOutputRequest& req) {
    // The log size is taken before the call, so only this refusal and the lines around it count
    // against the 16 KiB bound.
    const auto logBefore = LogBytes();
    auto st = Add(req);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    EXPECT_NE(st.error_message().find("the limit is 256 bytes"), std::string::npos)
        << st.error_message();
    // Zero workers within 300 ms shows the refusal happened before any transcoder process was
    // launched.
    EXPECT_TRUE(WaitWorkers(0, 300ms)) << "a worker started for a refused request";
    // One call log line, itself bounded, and the pinger's lines meanwhile.
    EXPECT_LT(LogBytes() - logBefore, 16u * 1024);
  }

  // An add request refused for its callback address, leaving nothing behind.
  void ExpectCallbackRefused(const std::string& ip, int port) {
    // Starts from a valid request and only replaces the callback address, so the refusal must come
    // from that field.
    auto req = AddRequest("cb", "ev-cb", target_);
    req.mutable_callbackaddress()->set_ip(ip);
    req.mutable_callbackaddress()->set_port(port);
    auto st = Add(req);
    EXPECT_FALSE(st.ok()) << ip << ":" << port << " was accepted";
    EXPECT_NE(st.error_message().find("CallbackAddress"), std::string::npos) << st.error_message();
    EXPECT_TRUE(WaitWorkers(0, 300ms)) << ip << ":" << port << " started a worker";
    // NOT_FOUND on a live call for the id proves no output was registered.
    EXPECT_EQ(Live("cb").error_code(), grpc::StatusCode::NOT_FOUND);
  }
};

// Each row runs against a fresh service. Afterwards a new output must still come up live with a
// real port, so a hostile row may not leave the service unable to serve.
TEST_P(HostileInputTest, CostsStayBounded) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(GetParam().run(*this));
  // The service still serves the controller as before.
  EXPECT_GT(AddLive("after", "ev-after"), 0) << Output();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileInputTest,
    testing::Values(
        Hostile{"OverLongIds",
                [](HostileInputTest& t) {
                  // 257 bytes is one over the 256-byte limit. The same string is tried as output
                  // id, event id and organization id, and a 768 KiB event id checks that size
                  // doesn't change the answer.
                  const std::string over(257, 'x');
                  auto r = AddRequest(over, "ev", t.target_);
                  t.ExpectRefusedForLength(r);
                  r = AddRequest("o", over, t.target_);
                  t.ExpectRefusedForLength(r);
                  r = AddRequest("o", std::string(768 * 1024, 'e'), t.target_);
                  t.ExpectRefusedForLength(r);
                  r = AddRequest("o", "ev", t.target_);
                  r.set_organizationid(over);
                  t.ExpectRefusedForLength(r);
                  // Remove and Live apply the same length check, so they answer INVALID_ARGUMENT
                  // rather than NOT_FOUND.
                  EXPECT_EQ(t.Remove(over).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
                  EXPECT_EQ(t.Live(over).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
                }},
        Hostile{"HundredCyclesWithLongestIds",
                [](HostileInputTest& t) {
                  // Warm up: the first output loads what every output needs.
                  ASSERT_TRUE(t.Add(AddRequest("warm", "ev-warm", t.target_)).ok());
                  // The warm-up removal is awaited by its log message, so the RSS baseline is
                  // taken after the first output's one-time loading and cleanup.
                  ASSERT_TRUE(t.Remove("warm").ok());
                  ASSERT_TRUE(
                      t.service_->WaitMsg("transcoder warm removed, eventID = ev-warm", 5s));
                  const int64_t rssBefore = RssBytes(t.service_->Pid());
                  std::string lastEvent;
                  for (int i = 0; i < 100; ++i) {
                    // Ids are padded to exactly 256 bytes, the longest accepted. For i = 7, "7-"
                    // plus 250 'i' is 252 bytes, and resize adds four more 'i'. For i = 42, it is
                    // 253 plus three. The loop index keeps every id unique.
                    std::string id = std::to_string(i) + "-" + std::string(250, 'i');
                    lastEvent = std::to_string(i) + "-" + std::string(250, 'e');
                    id.resize(256, 'i');
                    lastEvent.resize(256, 'e');
                    auto st = t.Add(AddRequest(id, lastEvent, t.target_));
                    ASSERT_TRUE(st.ok()) << i << ": " << st.error_message();
                    // While the output runs, its event id must appear in /metrics, so the later
                    // absence check means something.
                    EXPECT_NE(t.Metrics().find(lastEvent), std::string::npos)
                        << "a running output's event is in /metrics";
                    ASSERT_TRUE(t.Remove(id).ok()) << i;
                    // Waiting for the removal message before the next add keeps the cycles
                    // strictly one at a time.
                    ASSERT_TRUE(t.service_->WaitMsg(
                        "transcoder " + id + " removed, eventID = " + lastEvent, 10s))
                        << i;
                  }
                  const int64_t growth = RssBytes(t.service_->Pid()) - rssBefore;
                  const std::string metrics = t.Metrics();
                  std::printf("100 cycles: RSS growth %lld KiB, /metrics %zu bytes\n",
                              static_cast<long long>(growth / 1024), metrics.size());
                  // After all 100 outputs are gone, no per-event series may remain. /metrics must
                  // stay under 16 KiB and resident memory may grow by less than 32 MiB.
                  EXPECT_EQ(metrics.find("vidforge_events_count"), std::string::npos)
                      << "ended events stay in /metrics";
                  EXPECT_LT(metrics.size(), 16u * 1024);
                  EXPECT_LT(growth, 32 * 1024 * 1024);
                }},
        Hostile{
            "NacksBeyondTheLimit",
            [](HostileInputTest& t) {
              t.AddLive("o1", "e1");
              std::vector<std::pair<uint32_t, uint32_t>> nacks;
              // 650000 entries, with sequence numbers wrapping through 0..65535.
              for (uint32_t i = 0; i < 650000; ++i) nacks.push_back({i % 65536, 0});
              // 4097 is one over the 4096-entry limit, and 650000 is far over it. Both must be
              // refused alike, with under 64 KiB of log written.
              for (std::size_t n : {std::size_t{4097}, nacks.size()}) {
                const auto logBefore = t.LogBytes();
                auto st = t.Nack("o1", std::vector<std::pair<uint32_t, uint32_t>>(
                                           nacks.begin(), nacks.begin() + n));
                EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << n;
                EXPECT_NE(st.error_message().find("the limit is 4096 entries"), std::string::npos)
                    << st.error_message();
                EXPECT_LT(t.LogBytes() - logBefore, 64u * 1024)
                    << n << " entries";  // with the pinger's lines
              }
              // The limit itself is served (nothing is buffered here).
              auto st = t.Nack("o1", std::vector<std::pair<uint32_t, uint32_t>>(
                                         nacks.begin(), nacks.begin() + 4096));
              // Exactly 4096 entries pass the limit check and reach the lookup. No packets are
              // buffered, so every entry is reported as not found.
              EXPECT_EQ(st.error_message(), "all nacks not found in buffer");
            }},
        Hostile{"CallLogLines",
                [](HostileInputTest& t) {
                  t.AddLive("o1", "e1");
                  // A text just under 4 KiB is logged whole, one far over it is cut.
                  for (std::size_t size : {std::size_t{4000}, std::size_t{1} << 20}) {
                    // A SetOutputLive request whose only large field is the service id, at 4000
                    // bytes and at 1 MiB.
                    vidforge::SetOutputLiveRequest req;
                    req.set_id("o1");
                    req.mutable_proxyinfo()->set_serviceid(std::string(size, 's'));
                    const std::string text = req.ShortDebugString();
                    vidforge::SetOutputLiveResponse resp;
                    const auto logBefore = t.LogBytes();
                    ASSERT_TRUE(t.Api().SetOutputLive(Ctx().get(), req, &resp).ok());
                    // Below 4096 bytes, the request text is logged whole. Above that, the first
                    // 4096 bytes are kept and a note gives the full size. For 1 MiB, the text is
                    // larger than 1048576 bytes because the debug form adds field names and
                    // quotes.
                    const std::string logged = size < 4096
                                                   ? text
                                                   : text.substr(0, 4096) + "...<truncated, " +
                                                         std::to_string(text.size()) + " bytes>";
                    t.ExpectCallLog(SuccessPrefix("SetOutputLive", logged, ""), "[INFO]");
                    // Even the 1 MiB request may add under 16 KiB to the log.
                    EXPECT_LT(t.LogBytes() - logBefore, 16u * 1024) << size;
                  }
                }},
        Hostile{"CallbackAddresses", [](HostileInputTest& t) {
                  // Each address is refused: a unix socket scheme, a dns resolver scheme, port -1,
                  // port 70000 above 65535, and an IPv6 literal in brackets.
                  t.ExpectCallbackRefused("unix:/tmp/vf-callback.sock", 1);
                  t.ExpectCallbackRefused("dns://127.0.0.53/callbacks.example", 50000);
                  t.ExpectCallbackRefused("127.0.0.1", -1);
                  t.ExpectCallbackRefused("127.0.0.1", 70000);
                  t.ExpectCallbackRefused("[::1]", 50000);
                }}));

// Hostile parameters and targets through the real control API: each is
// refused with its reason, and nothing of it starts or stays behind.
class HostileRequestTest : public ServiceApiTest {};

// Each case spoils one field of a valid add request. It must be refused with INVALID_ARGUMENT and
// a message naming the field, value and rule, and must leave no output, worker or port behind. The
// test then checks the per-address output limit and SetBitrate's range.
TEST_F(HostileRequestTest, EachIsRefusedWithItsReasonAndNothingStartsOrLeaks) {
  // Only one output may send to a given target address. This is used after the cases, once a good
  // output exists.
  env_["MAX_OUTPUTS_PER_TARGET"] = "1";
  ASSERT_NO_FATAL_FAILURE(StartService());
  const int grpcPort = ports_.grpc;
  // Even offset 2 from the range start, so a port inside the outputs' own UDP range.
  const int rangePort = ports_.minUdp + 2;
  // A name for the trace, the change to make, and a fragment the error message must contain.
  struct Case {
    std::string name;
    std::function<void(vidforge::AddVideoOutputRequest&)> spoil;
    std::string error;  // a part of the message
  } cases[] = {
      {"0x0", [](auto& r) { r.mutable_quality()->set_width(0); }, "Quality.Width 0 is out of"},
      {"-1x-1",
       [](auto& r) {
         r.mutable_quality()->set_width(-1);
         r.mutable_quality()->set_height(-1);
       },
       "Quality.Width -1 is out of the range 1..4096"},
      {"16384x16384",
       [](auto& r) {
         r.mutable_quality()->set_width(16384);
         r.mutable_quality()->set_height(16384);
       },
       "Quality.Width 16384 is out of the range 1..4096"},
      {"frame rate -5", [](auto& r) { r.mutable_quality()->set_framerate(-5); },
       "Quality.FrameRate -5 is out of the range 1..60"},
      {"frame rate 1000", [](auto& r) { r.mutable_quality()->set_framerate(1000); },
       "Quality.FrameRate 1000 is out of the range 1..60"},
      {"bitrate 2147483647", [](auto& r) { r.mutable_quality()->set_bitratekbitsec(2147483647); },
       "Quality.BitrateKBitSec 2147483647 is out of the range 1..100000 kbit/s"},
      {"payload type 300", [](auto& r) { r.set_outpayload(300); },
       "OutPayload 300 is out of the range 0..127"},
      {"payload type -1", [](auto& r) { r.set_outpayload(-1); },
       "OutPayload -1 is out of the range 0..127"},
      {"target 0.0.0.0", [](auto& r) { r.mutable_targetaddress()->set_ip("0.0.0.0"); },
       "TargetAddress.IP 0.0.0.0 is an unspecified address"},
      {"target ::", [](auto& r) { r.mutable_targetaddress()->set_ip("::"); },
       "TargetAddress.IP :: is an unspecified address"},
      {"target broadcast", [](auto& r) { r.mutable_targetaddress()->set_ip("255.255.255.255"); },
       "TargetAddress.IP 255.255.255.255 is the broadcast address"},
      {"target multicast", [](auto& r) { r.mutable_targetaddress()->set_ip("224.0.0.1"); },
       "TargetAddress.IP 224.0.0.1 is a multicast address"},
      {"target control port", [&](auto& r) { r.mutable_targetaddress()->set_port(grpcPort); },
       "TargetAddress 127.0.0.1:" + std::to_string(grpcPort) +
           " is the service's own control (GRPC_PORT) port"},
      {"target by name at the control port",
       [&](auto& r) {
         // A host name is resolved before the own-port check, so "localhost" at the control port
         // is caught too.
         r.mutable_targetaddress()->set_ip("localhost");
         r.mutable_targetaddress()->set_port(grpcPort);
       },
       "(\"localhost\" resolves to it)"},
      {"target in the outputs' range",
       [&](auto& r) { r.mutable_targetaddress()->set_port(rangePort); },
       "TargetAddress 127.0.0.1:" + std::to_string(rangePort) +
           " is the service's own internal UDP"},
      {"callback at the HTTP port",
       [&](auto& r) {
         r.mutable_callbackaddress()->set_ip("127.0.0.1");
         r.mutable_callbackaddress()->set_port(ports_.http);
       },
       "CallbackAddress 127.0.0.1:" + std::to_string(ports_.http) +
           " is the service's own HTTP (HTTP_PORT) port"},
      {"callback multicast",
       [](auto& r) {
         r.mutable_callbackaddress()->set_ip("ff02::1");
         r.mutable_callbackaddress()->set_port(5000);
       },
       "CallbackAddress.IP ff02::1 is a multicast address"},
  };
  for (const auto& c : cases) {
    // Adds the case name to every failure inside this iteration.
    SCOPED_TRACE(c.name);
    auto req = AddRequest("bad", "ev-bad", target_);
    c.spoil(req);
    auto st = Add(req);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    EXPECT_NE(st.error_message().find(c.error), std::string::npos) << st.error_message();
    // The id "bad" is reused by every case. NOT_FOUND after each one shows no earlier case left it
    // registered.
    EXPECT_EQ(Live("bad").error_code(), grpc::StatusCode::NOT_FOUND);
  }
  // Nothing started and no port was taken or kept: no worker, the range's
  // first ports free, and the next output gets the first of them.
  EXPECT_TRUE(WaitWorkers(0, 300ms)) << "a worker started for a refused request";
  // Every even port among the range's first eight is free on all addresses, so no refused request
  // kept a socket.
  for (int port = ports_.minUdp; port < ports_.minUdp + 8; port += 2)
    EXPECT_TRUE(PortFreeEverywhere(port)) << port;
  // The first output after all the refusals gets the very first port of the range, so none of them
  // reserved one.
  EXPECT_EQ(AddLive("good", "ev-good"), ports_.minUdp) << Output();

  // One output per target address here: a second towards it is refused
  // until the first ends, another address is not.
  auto second = AddRequest("second", "ev-good", target_ + 1);
  // `target_ + 1` is a different port on the same IP. The limit counts outputs per IP, so this is
  // refused with RESOURCE_EXHAUSTED.
  auto busy = Add(second);
  EXPECT_EQ(busy.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << busy.error_message();
  EXPECT_EQ(busy.error_message(),
            "TargetAddress.IP 127.0.0.1 already receives 1 outputs, the limit is 1 per address");
  // A different IP is under its own count, so the same request is accepted.
  second.mutable_targetaddress()->set_ip("127.0.0.2");
  EXPECT_TRUE(Add(second).ok());
  pinger_->Add("second");

  // SetBitrate in the encoder's unit (VP8: bit/s), refused out of range.
  auto bitrate = Bitrate("good", 0);
  // For VP8 the bitrate is in bit/s, with the range 1..100000000. Zero and INT32_MAX are refused,
  // and 800000 is inside the range.
  EXPECT_EQ(bitrate.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(bitrate.error_message(),
            "Bitrate 0 is out of the range 1..100000000 bit/s for VP8 outputs");
  EXPECT_EQ(Bitrate("good", 2147483647).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(Bitrate("good", 800000).ok());
  // Exactly the two accepted outputs, "good" and "second", have workers. Neither the refusals nor
  // the bitrate calls started another.
  EXPECT_EQ(service_->Workers().size(), 2u);
}

}  // namespace
}  // namespace vf::e2e
