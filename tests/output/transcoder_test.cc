// One output end to end with the real worker program: live RTP into the
// input port comes out transcoded at the target; pings, restarts, endings and
// NACK re-sends behave as the output manager relies on.
#include "vidforge/transcoder/transcoder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "configs/config.h"
#include "fakes/callbacks/fake_callbacks.h"
#include "fakes/mediacontroller/fake_mediacontroller.h"
#include "support/log_capture.h"
#include "tools/sys/sanitizer_build.h"
#include "tools/workerproto/exit_status.h"
#include "vidforge/grpcClients/mk.h"
#include "worker/harness.h"

namespace vf::transcoder {
namespace {

using namespace std::chrono_literals;
using workertest::FreePort;
using workertest::GstPipeline;
using workertest::UdpReceiver;

using testsupport::CaptureSink;
using testsupport::WaitUntil;

// Probes by binding the IPv6 wildcard address on the port; a successful bind means no socket holds
// it, and UniqueFd closes the probe on return, so the port is left free again.
bool udpPortFree(int port) {
  sys::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// SO_REUSEADDR lets the bind succeed while an old connection on the port lingers in TIME_WAIT, so
// only a socket still bound or listening makes the port count as taken.
bool tcpPortFree(int port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Threads of this process that carry no name of their own. The libraries
// name their threads (gRPC's executors and timers, GStreamer's streaming
// threads) and may keep them for reuse; the output's threads are unnamed.
int threadCount() {
  // A thread that never sets a name keeps the process's own comm, so counting the tasks whose comm
  // equals the process's gives the unnamed threads.
  std::string self;
  std::getline(std::ifstream("/proc/self/comm"), self);
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), name);
    if (name == self) ++n;
  }
  ::closedir(d);
  return n;
}

// The state letter follows ") " after the command name; rfind finds the last ')' because the name
// may itself hold one. A missing entry or a zombie ('Z', exited but not yet reaped) both count as
// not alive.
bool processAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string s;
  std::getline(stat, s);
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

// A stand-in executable that records every start (pid and arguments) and
// then either runs the real worker or exits with a fixed status.
class RecordingWorker {
 public:
  // exitStatus < 0: exec the real worker with the same arguments.
  explicit RecordingWorker(int exitStatus = -1) {
    // mkdtemp fills in the X's in place, so each instance gets its own directory for its script
    // and log.
    char tmpl[] = "/tmp/vf-transcoder-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log_ = dir_ + "/starts.log";
    path_ = dir_ + "/worker.sh";
    std::ofstream s(path_);
    // Each start appends one line such as "pid=123 [-a] [-b]" before going on; exec keeps the
    // shell's pid, so the recorded pid is the worker's own.
    s << "#!/bin/sh\n"
      << "{ printf 'pid=%s' $$; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> "
      << log_ << "\n";
    if (exitStatus < 0)
      s << "exec " << workertest::WorkerPath() << " \"$@\"\n";
    else
      s << "exit " << exitStatus << "\n";
    s.close();
    ::chmod(path_.c_str(), 0755);
  }
  ~RecordingWorker() { std::filesystem::remove_all(dir_); }
  const std::string& Path() const { return path_; }
  std::vector<std::string> Starts() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Skips "pid=" and stoi stops at the first space: "pid=123 [-a]" gives 123.
  static pid_t PidOf(const std::string& line) { return std::stoi(line.substr(4)); }
  // Returns everything from the first space, e.g. " [-a] [-b]", so two starts can be compared
  // argument for argument.
  static std::string ArgsOf(const std::string& line) { return line.substr(line.find(' ')); }

 private:
  std::string dir_, log_, path_;
};

// Every Ports object takes four fresh ports when constructed: UDP for the input and the pipeline,
// TCP for the worker's control and the callback.
struct Ports {
  int input = FreePort(SOCK_DGRAM);
  int worker = FreePort(SOCK_STREAM);
  int callback = FreePort(SOCK_STREAM);
  int pipeline = FreePort(SOCK_DGRAM);
  // Braced in the order input, worker, callback, pipeline, which must match the member order of
  // OutputPorts.
  portgetter::OutputPorts Out() const { return {input, worker, callback, pipeline}; }
};

class TranscoderTest : public ::testing::Test {
 protected:
  // The fake controller starts first because the config's controller address list is its address;
  // end notices sent by the output are counted there.
  void SetUp() override {
    auto fake = fakes::FakeMediaController::Start();
    ASSERT_TRUE(fake.ok()) << fake.status();
    controller_ = std::move(*fake);
    config_ = configs::NewConfig();
    // A 1.5 s ping limit keeps the timeout test short; the live tests ping every 300 to 400 ms to
    // stay under it.
    config_.MaxPingTimeMS = 1500;
    config_.RetranslatorVideoBufferSizeMs = 30000;
    config_.UseGstImagefreeze = false;
    config_.MKAdresses = {controller_->Address()};
    config_.GRPCDefaultTimeoutSec = 2;
    auto mk = grpcClients::NewMKClient(config_);
    ASSERT_TRUE(mk.ok()) << mk.status();
    mk_ = *mk;
    sink_ = std::make_shared<CaptureSink>();
    // The captured sink is what the tests search with Contains and print with Text when an
    // expectation fails.
    logger_ = logger::Logger::Make({sink_}, -1).Named("eventID=e1, trID=o1");
  }

  // A valid VP8-to-H.264 request at 320x240, 15 fps; payload type 102 and SSRC 4242 are checked on
  // the packets that reach the target.
  vidforge::AddVideoOutputRequest request(int targetPort) {
    vidforge::AddVideoOutputRequest r;
    r.set_eventid("e1");
    r.set_id("o1");
    r.mutable_targetaddress()->set_ip("127.0.0.1");
    r.mutable_targetaddress()->set_port(targetPort);
    r.set_outpayload(102);
    r.set_outssrc(4242);
    r.set_incodec(vidforge::VP8);
    r.set_outcodec(vidforge::H264);
    auto* q = r.mutable_quality();
    q->set_width(320);
    q->set_height(240);
    q->set_bitratekbitsec(300);
    q->set_framerate(15);
    return r;
  }

  // EXPECT rather than ASSERT because this returns a value; on failure it returns null, so each
  // caller's ASSERT_TRUE(t) stops the test.
  std::unique_ptr<Transcoder> make(const vidforge::AddVideoOutputRequest& r, const Ports& p,
                                   const std::string& path, Options o = {}) {
    o.pathToProcess = path;
    auto t = NewTranscoder(p.Out(), logger_, config_, r, mk_, o);
    EXPECT_TRUE(t.ok()) << t.status();
    return t.ok() ? std::move(*t) : nullptr;
  }

  // Polls each port for up to 3 s, since the ports may be released only after the worker exits and
  // is reaped.
  void expectAllReleased(const Ports& p) {
    EXPECT_TRUE(WaitUntil([&] { return udpPortFree(p.input); }, 3s)) << "input port";
    EXPECT_TRUE(WaitUntil([&] { return udpPortFree(p.pipeline); }, 3s)) << "pipeline port";
    EXPECT_TRUE(WaitUntil([&] { return tcpPortFree(p.worker); }, 3s)) << "worker port";
    EXPECT_TRUE(WaitUntil([&] { return tcpPortFree(p.callback); }, 3s)) << "callback port";
  }

  std::unique_ptr<fakes::FakeMediaController> controller_;
  configs::Config config_;
  std::shared_ptr<grpcClients::MK> mk_;
  std::shared_ptr<CaptureSink> sink_;
  logger::Logger logger_;
};

TEST_F(TranscoderTest, LiveRtpComesOutTranscodedWhilePinged) {
  RecordingWorker worker;
  UdpReceiver target;
  Ports p;
  pid_t pid = 0;
  {
    auto t = make(request(target.Port()), p, worker.Path());
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Run().ok());
    GstPipeline sender(
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=15/1 ! "
        "vp8enc deadline=1 ! rtpvp8pay pt=96 ! udpsink host=127.0.0.1 port=" +
        std::to_string(p.input));
    ASSERT_TRUE(sender.Ok());
    int packets = 0;
    auto end = std::chrono::steady_clock::now() + 20s;
    auto nextPing = std::chrono::steady_clock::now();
    // Pinging every 400 ms keeps well under MaxPingTimeMS while packets are counted, for at most
    // 20 s.
    while (packets < 20 && std::chrono::steady_clock::now() < end) {
      if (std::chrono::steady_clock::now() >= nextPing) {
        EXPECT_TRUE(t->Ping(1s));
        nextPing += 400ms;
      }
      auto d = target.Recv(100ms);
      if (!d || d->size() < 12) continue;
      // The top two bits of byte 0 hold the RTP version, the low seven bits of byte 1 the payload
      // type.
      EXPECT_EQ((*d)[0] >> 6, 2);      // RTP version 2
      EXPECT_EQ((*d)[1] & 0x7F, 102);  // output payload type
      // The SSRC is bytes 8 to 11, big-endian.
      uint32_t ssrc = (uint32_t((*d)[8]) << 24) | ((*d)[9] << 16) | ((*d)[10] << 8) | (*d)[11];
      EXPECT_EQ(ssrc, 4242u);
      ++packets;
    }
    EXPECT_GE(packets, 20) << sink_->Text();
    // The first pings reach a worker that is still starting: no fault.
    EXPECT_FALSE(sink_->Contains("error ping gstreamer")) << sink_->Text();
    // Pings kept it alive well past MaxPingTimeMS.
    EXPECT_FALSE(t->Done().IsClosed());
    ASSERT_EQ(worker.Starts().size(), 1u);
    pid = RecordingWorker::PidOf(worker.Starts()[0]);

    // Stop(false) sends no end notice, which is why the controller's count stays at zero below.
    t->Stop(false);
    t->Stop(true);  // a second Stop does nothing, also with notice
  }
  EXPECT_FALSE(processAlive(pid)) << "worker left running";
  EXPECT_EQ(controller_->Count(), 0u);
  expectAllReleased(p);
}

// Library threads (gRPC, GStreamer) may appear on first use and stay; the
// output's own threads must not. A first cycle warms the libraries up, the
// second must end with the same number of threads.
TEST_F(TranscoderTest, NoThreadOutlivesTheOutput) {
  RecordingWorker worker;
  UdpReceiver target;
  auto cycle = [&] {
    Ports p;
    auto t = make(request(target.Port()), p, worker.Path());
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Run().ok());
    // Waits until the worker listens on its control port, so the ping goes to a running worker.
    ASSERT_TRUE(WaitUntil([&] { return !tcpPortFree(p.worker); }, 5s));
    EXPECT_TRUE(t->Ping(1s));
    // The full shutdown sequence: stop with notice, close, send the end notice, then destroy.
    t->Stop(true);
    t->Close();
    t->SendEndNotice();
    t.reset();
    expectAllReleased(p);
  };
  cycle();
  // Taken after the first cycle, once the libraries have started the threads they keep.
  int baseline = threadCount();
  cycle();
  EXPECT_TRUE(WaitUntil([&] { return threadCount() <= baseline; }, 3s))
      << threadCount() << " threads, baseline " << baseline;
  // One notice per cycle, though both Stop(true) and SendEndNotice ran in each.
  EXPECT_EQ(controller_->Count(), 2u);
}

// Liveness events right after a worker ping are held back until the gap
// ends and then forwarded as one ping; nothing more goes out afterwards.
TEST_F(TranscoderTest, ABurstOfLivenessEventsReachesTheWorkerAsOneHeldBackPing) {
  config_.MaxPingTimeMS = 10000;  // allows a gap of up to 1 s
  Options o;
  // A gap of one second between pings forwarded to the worker.
  o.timeouts.workerPingGap = 1000ms;
  RecordingWorker worker;
  UdpReceiver target;
  Ports p;
  auto t = make(request(target.Port()), p, worker.Path(), o);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Run().ok());
  ASSERT_TRUE(WaitUntil([&] { return !tcpPortFree(p.worker); }, 10s));

  ASSERT_TRUE(t->Ping(1s));
  ASSERT_TRUE(WaitUntil([&] { return t->WorkerPings() == 1; }, 3s));  // the first goes at once
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(t->Ping(1s));
  auto burst = std::chrono::steady_clock::now() - start;
  // Checked only when the burst ended well inside the 1 s gap, so a slow machine cannot make the
  // count look wrong.
  if (burst < 800ms) {
    EXPECT_EQ(t->WorkerPings(), 1u) << "sent inside the gap";
  }
  // The held-back ping goes out once the gap ends, making two in all.
  EXPECT_TRUE(WaitUntil([&] { return t->WorkerPings() == 2; }, 3s)) << t->WorkerPings();
  // A further 1.5 s with no new ping shows the hundred calls became exactly one forwarded ping.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(t->WorkerPings(), 2u);
  EXPECT_FALSE(t->Done().IsClosed());
  EXPECT_FALSE(sink_->Contains("error ping gstreamer")) << sink_->Text();
  t->Stop(false);
}

TEST_F(TranscoderTest, WithoutPingsTheOutputEndsAndTheControllerIsToldOnce) {
  RecordingWorker worker;
  UdpReceiver target;
  Ports p;
  auto t = make(request(target.Port()), p, worker.Path());
  ASSERT_TRUE(t);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(t->Run().ok());
  // No Ping is ever called, so the output ends by itself after MaxPingTimeMS.
  ASSERT_TRUE(t->Done().WaitFor(5s));
  auto elapsed = std::chrono::steady_clock::now() - started;
  // 1400 ms is the 1500 ms limit less 100 ms of timing slack.
  EXPECT_GE(elapsed, 1400ms);
  EXPECT_TRUE(sink_->Contains("timeout pings! will stop"));
  t->Close();
  t->SendEndNotice();
  t->SendEndNotice();  // the notice goes once
  ASSERT_TRUE(controller_->WaitForCount(1, 3s));
  // Leaves time for a duplicate notice to arrive before the count is checked.
  std::this_thread::sleep_for(300ms);
  auto notices = controller_->Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].ID, "o1");
  EXPECT_EQ(notices[0].EventID, "e1");
  pid_t pid = RecordingWorker::PidOf(worker.Starts().at(0));
  t.reset();
  EXPECT_FALSE(processAlive(pid));
  expectAllReleased(p);
}

// "Name:\tvalue" lines of /proc/PID/status, by name.
std::map<std::string, std::string> procStatus(pid_t pid) {
  // A line such as "NoNewPrivs:\t1" becomes the entry "NoNewPrivs" to "1"; a line with nothing
  // after the colon maps to an empty value.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

// The local addresses ("0100007F:1F90", as /proc/net shows them) of the
// process's TCP sockets that listen and of its UDP sockets, by protocol.
std::multimap<std::string, std::string> boundAddresses(pid_t pid) {
  // Each descriptor that is a socket links to "socket:[INODE]"; substr(8, size - 9) keeps the
  // digits, so "socket:[12345]" gives "12345".
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::multimap<std::string, std::string> bound;
  // These tables list every socket of the process's network namespace, so only rows whose inode
  // belongs to this process are kept.
  for (std::string proto : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + proto);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // Reads the columns in the kernel's order; the socket inode is the tenth field.
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // Every UDP socket counts; a TCP socket counts only in state 0A, the kernel's listen state.
      const bool listening = proto[0] == 'u' || state == "0A";
      if (listening && inodes.count(inode) != 0) bound.emplace(proto, local);
    }
  }
  return bound;
}

// Formats like the local-address column of /proc/net: 8080 gives ":1F90", upper-case hex padded to
// four digits.
std::string hexPort(int port) {
  char text[8];
  std::snprintf(text, sizeof text, ":%04X", port);
  return text;
}

// Both variables are set only around Run, so the worker inherits them at start and the test
// process does not keep them.
TEST_F(TranscoderTest, WorkerRunsConfinedWithOnlyWhatItNeeds) {
  ::setenv("CONSUL_TOKEN", "secret-of-the-service", 1);
  ::setenv("GST_VF_TRANSCODER_TEST", "kept", 1);
  RecordingWorker worker;
  UdpReceiver target;
  Ports p;
  auto t = make(request(target.Port()), p, worker.Path());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Run().ok());
  ::unsetenv("CONSUL_TOKEN");
  ::unsetenv("GST_VF_TRANSCODER_TEST");
  ASSERT_TRUE(WaitUntil([&] { return !tcpPortFree(p.worker) && !udpPortFree(p.pipeline); }, 10s))
      << sink_->Text();
  const pid_t pid = RecordingWorker::PidOf(worker.Starts().at(0));

  auto status = procStatus(pid);
  // NoNewPrivs 1 means the worker cannot gain privileges through exec; Seccomp 2 means a seccomp
  // filter is in force.
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(status["Seccomp"], "2");
  std::ifstream oom("/proc/" + std::to_string(pid) + "/oom_score_adj");
  std::string oomScore;
  oom >> oomScore;
  // 1000 is the highest oom_score_adj, so under memory pressure the kernel picks the worker first.
  EXPECT_EQ(oomScore, "1000");

  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
  std::string entry, entries;
  bool kept = false;
  while (std::getline(environ, entry, '\0')) {
    entries += entry + "\n";
    kept = kept || entry == "GST_VF_TRANSCODER_TEST=kept";
    // No service setting's variable may appear in the worker's environment, while an unrelated
    // GST_ variable must pass through.
    for (const auto& s : configs::Settings())
      EXPECT_NE(entry.rfind(s.variable + "=", 0), 0u) << "service setting in the worker: " << entry;
  }
  EXPECT_TRUE(kept) << entries;

  // The control port and the pipeline's RTP port, on loopback only; udpsink's
  // sending socket (any address, an ephemeral port) only sends.
  auto bound = boundAddresses(pid);
  int control = 0, rtp = 0;
  for (const auto& [proto, local] : bound) {
    SCOPED_TRACE(proto + " " + local);
    if (proto == "tcp" || proto == "tcp6") {
      EXPECT_TRUE(local == "0100007F" + hexPort(p.worker) ||
                  local == "0000000000000000FFFF00000100007F" + hexPort(p.worker));
      ++control;
    } else if (local.ends_with(hexPort(p.pipeline))) {
      EXPECT_EQ(local, "0100007F" + hexPort(p.pipeline));
      ++rtp;
    }
  }
  EXPECT_EQ(control, 1);
  EXPECT_EQ(rtp, 1);
  t.reset();
  expectAllReleased(p);
}

// A 160x120 input scaled to 4096x4096 needs far more than a worker start
// (about 135 MiB of data, most of it thread stacks): the worker runs out
// under a 256 MiB limit, ends, is restarted, and the log and the counters
// say why.
TEST_F(TranscoderTest, WorkerOverItsMemoryLimitEndsAndIsRestartedAsOutOfMemory) {
#ifdef VF_SANITIZER_BUILD
  GTEST_SKIP() << "sanitizer builds keep no worker memory limit";
#endif
  // 256 MiB is below what a 4096x4096 worker needs, so each start runs out of memory.
  config_.WorkerMemoryLimitMB = 256;
  RecordingWorker worker;
  UdpReceiver target;
  Ports p;
  auto r = request(target.Port());
  r.mutable_quality()->set_width(4096);
  r.mutable_quality()->set_height(4096);
  auto t = make(r, p, worker.Path());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Run().ok());
  GstPipeline sender(
      "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=15/1 ! "
      "vp8enc deadline=1 ! rtpvp8pay pt=96 ! udpsink host=127.0.0.1 port=" +
      std::to_string(p.input));
  ASSERT_TRUE(sender.Ok());
  // Pings keep the output alive while it restarts; a jthread passes a stop token and joins when
  // replaced.
  std::jthread pinger([&](std::stop_token st) {
    while (!st.stop_requested()) {
      t->Ping(500ms);
      std::this_thread::sleep_for(300ms);
    }
  });
  // A second recorded start shows the worker was restarted after running out of memory.
  ASSERT_TRUE(WaitUntil([&] { return worker.Starts().size() >= 2; }, 30s)) << sink_->Text();
  EXPECT_TRUE(sink_->Contains("worker out of memory under its limit of 256 MiB")) << sink_->Text();
  EXPECT_TRUE(sink_->Contains("gstreamer down!! exit code=34, will restart"));
  EXPECT_TRUE(
      sink_->Contains("Gstreamer was down!!! err=exit status 34 (out of memory under its "
                      "limit of 256 MiB)"));
  EXPECT_TRUE(sink_->Contains("under the worker's memory limit of 256 MiB"));  // the worker's line
  // The out-of-memory exit is counted under its own counter, not as an ordinary status or a
  // signal.
  EXPECT_GE(t->Counters()->workerExitsOutOfMemory.load(), 1u);
  EXPECT_EQ(t->Counters()->workerExitsStatus.load(), 0u);
  EXPECT_EQ(t->Counters()->workerExitsSignal.load(), 0u);
  // The configured limit reaches the worker as a command-line argument.
  EXPECT_NE(RecordingWorker::ArgsOf(worker.Starts()[0]).find(" [-memoryLimitMiB=256]"),
            std::string::npos);
  // Assigning an empty jthread stops and joins the pinger; it must come before t.reset because the
  // loop calls t.
  pinger = {};
  t.reset();
  expectAllReleased(p);
}

TEST_F(TranscoderTest, KilledWorkerIsReplacedWithTheSameCommandLine) {
  RecordingWorker worker;
  UdpReceiver target;
  Ports p;
  auto t = make(request(target.Port()), p, worker.Path());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Run().ok());
  std::jthread pinger([&](std::stop_token st) {
    while (!st.stop_requested()) {
      t->Ping(500ms);
      std::this_thread::sleep_for(300ms);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return worker.Starts().size() == 1; }, 5s));
  pid_t first = RecordingWorker::PidOf(worker.Starts()[0]);
  // Waits for the control port to be listened on, so the kill hits a worker that has started.
  ASSERT_TRUE(WaitUntil([&] { return tcpPortFree(p.worker) == false; }, 5s));
  auto killedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return worker.Starts().size() == 2; }, 5s)) << sink_->Text();
  auto restartedAfter = std::chrono::steady_clock::now() - killedAt;
  // The restart comes after a pause of about a second, not at once and not later than 3 s.
  EXPECT_GE(restartedAfter, 900ms);
  EXPECT_LE(restartedAfter, 3s);
  auto starts = worker.Starts();
  EXPECT_EQ(RecordingWorker::ArgsOf(starts[0]), RecordingWorker::ArgsOf(starts[1]));
  // A worker ended by a signal is logged with exit code -1.
  EXPECT_TRUE(sink_->Contains("gstreamer down!! exit code=-1, will restart"));
  // The killed worker was reaped: the clean-up has nothing to kill or report.
  EXPECT_FALSE(sink_->Contains("error kill process")) << sink_->Text();
  EXPECT_FALSE(t->Done().IsClosed());
  pinger = {};
  t->Stop(false);
  pid_t second = RecordingWorker::PidOf(starts[1]);
  t.reset();
  EXPECT_FALSE(processAlive(second));
  EXPECT_EQ(controller_->Count(), 0u);
  expectAllReleased(p);
}

TEST_F(TranscoderTest, WorkerExitingWith33EndsTheOutputWithoutRestart) {
  RecordingWorker worker(workerproto::kExitPingTimeout);
  UdpReceiver target;
  Ports p;
  auto t = make(request(target.Port()), p, worker.Path());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Run().ok());
  ASSERT_TRUE(t->Done().WaitFor(5s));
  EXPECT_TRUE(sink_->Contains("gstreamer down!! exit code=33, will stop"));
  t->Close();
  t->SendEndNotice();
  ASSERT_TRUE(controller_->WaitForCount(1, 3s));
  // Longer than the restart pause, so a second start would show up in the log.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(worker.Starts().size(), 1u);
  EXPECT_EQ(controller_->Count(), 1u);
  t.reset();
  expectAllReleased(p);
}

TEST_F(TranscoderTest, StopDuringTheRestartPauseStartsNothingAndTellsNobody) {
  // Exit status 1 goes down the restart path, and Stop arrives during the pause before the next
  // start.
  RecordingWorker worker(1);
  UdpReceiver target;
  Ports p;
  auto t = make(request(target.Port()), p, worker.Path());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Run().ok());
  ASSERT_TRUE(WaitUntil([&] { return sink_->Contains("exit code=1, will restart"); }, 5s));
  t->Stop(false);
  // Past the pause: no second start and no end notice follow.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(worker.Starts().size(), 1u);
  EXPECT_EQ(controller_->Count(), 0u);
  t.reset();
  expectAllReleased(p);
}

// The worker is a stand-in that only sleeps, so the test itself receives on
// the pipeline port and sees what the relay forwards and re-sends.
TEST_F(TranscoderTest, NacksResendBufferedInputToThePipelinePort) {
  RecordingWorker worker(0);
  Ports p;
  UdpReceiver target;
  auto t = make(request(target.Port()), p, worker.Path());
  ASSERT_TRUE(t);
  // Receive on the pipeline port in place of the worker's UDP source.
  sys::UniqueFd pipeline(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(p.pipeline));
  ASSERT_EQ(::bind(pipeline.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A 2 s receive timeout turns a missing packet into a failed recv instead of a hang.
  timeval tv{2, 0};
  ::setsockopt(pipeline.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(t->Run().ok());

  sys::UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(static_cast<uint16_t>(p.input));
  // 16 bytes: a 12-byte RTP header with 0x80 for version 2, payload type 96, the sequence number
  // big-endian in bytes 2 and 3, and its low byte as payload, so each re-sent packet can be told
  // apart.
  auto packet = [](uint16_t seq) {
    std::vector<uint8_t> b(12 + 4, 0);
    b[0] = 0x80;
    b[1] = 96;
    b[2] = seq >> 8;
    b[3] = seq & 0xFF;
    b[12] = static_cast<uint8_t>(seq);
    return b;
  };
  // 65535 then 0 crosses the 16-bit sequence wrap; each packet must be forwarded unchanged before
  // it is asked for again.
  for (uint16_t seq : {uint16_t(65535), uint16_t(0), uint16_t(5)}) {
    auto b = packet(seq);
    ASSERT_EQ(
        ::sendto(sender.Get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&in), sizeof in),
        static_cast<ssize_t>(b.size()));
    uint8_t buf[64];
    ASSERT_EQ(::recv(pipeline.Get(), buf, sizeof buf, 0), static_cast<ssize_t>(b.size()));
  }

  // 65535 with bit 0 names 65535 and 0; the second pair names only unknown
  // numbers; together they succeed and re-send 65535 then 0, in order.
  EXPECT_TRUE(t->WriteNacks({{65535, 0x0001}, {100, 0x0003}}).ok());
  for (uint16_t want : {uint16_t(65535), uint16_t(0)}) {
    uint8_t buf[64];
    auto n = ::recv(pipeline.Get(), buf, sizeof buf, 0);
    ASSERT_EQ(n, 16);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), packet(want));
  }
  // The unknown number 100 is logged while the call as a whole still succeeds.
  EXPECT_TRUE(sink_->Contains("key 100 dosn't exist in buffer"));
  // A call whose numbers are all missing fails, and so does an empty list.
  EXPECT_EQ(t->WriteNacks({{100, 0}}).message(), "all nacks not found in buffer");
  EXPECT_EQ(t->WriteNacks({}).message(), "all nacks not found in buffer");
  t->Stop(false);
  t->Close();
  // Once closed the buffer is empty.
  EXPECT_EQ(t->WriteNacks({{5, 0}}).message(), "all nacks not found in buffer");
}

// The real worker asks for a key frame about 1 s after it starts; the request
// travels through the output to the caller's callback service.
TEST_F(TranscoderTest, WorkerKeyFrameRequestsReachTheCaller) {
  RecordingWorker worker;
  UdpReceiver target;
  fakes::FakeCallbacks callbacks;
  Ports p;
  auto r = request(target.Port());
  // With a callback address, key-frame requests from the worker are passed to this fake service.
  r.mutable_callbackaddress()->set_ip("127.0.0.1");
  r.mutable_callbackaddress()->set_port(callbacks.Port());
  auto t = make(r, p, worker.Path());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Run().ok());
  std::jthread pinger([&](std::stop_token st) {
    while (!st.stop_requested()) {
      t->Ping(500ms);
      std::this_thread::sleep_for(300ms);
    }
  });
  ASSERT_TRUE(callbacks.WaitCalls(1, 8s)) << sink_->Text();
  // Each call names the event and the output as "event/output".
  EXPECT_EQ(callbacks.Calls()[0], "e1/o1");
  EXPECT_TRUE(sink_->Contains("gstreamer want keyFrame"));
  pinger = {};
  t.reset();
  expectAllReleased(p);
}

TEST_F(TranscoderTest, UnusableRequestsAreRefusedOpeningNothing) {
  // Each case changes one thing in an otherwise valid request that must make NewTranscoder refuse
  // it.
  struct Case {
    const char* name;
    std::function<void(vidforge::AddVideoOutputRequest&)> edit;
  } cases[] = {
      {"no quality", [](auto& r) { r.clear_quality(); }},
      {"no target", [](auto& r) { r.clear_targetaddress(); }},
      {"target with blank",
       [](auto& r) { r.mutable_targetaddress()->set_ip("1.2.3.4 ! fakesink"); }},
      {"empty target", [](auto& r) { r.mutable_targetaddress()->set_ip(""); }},
      {"unknown in codec", [](auto& r) { r.set_incodec(static_cast<vidforge::Codecs>(9)); }},
      {"unknown out codec", [](auto& r) { r.set_outcodec(static_cast<vidforge::Codecs>(-1)); }},
      {"H263 at 640x360",
       [](auto& r) {
         r.set_outcodec(vidforge::H263);
         r.mutable_quality()->set_width(640);
         r.mutable_quality()->set_height(360);
       }},
  };
  // One Ports serves every case, since a refused request must leave the input port unbound.
  Ports p;
  for (const auto& c : cases) {
    auto r = request(9000);
    c.edit(r);
    // Built without Options, since a refusal must come before any worker is started.
    auto t = NewTranscoder(p.Out(), logger_, config_, r, mk_);
    EXPECT_FALSE(t.ok()) << c.name;
    EXPECT_TRUE(udpPortFree(p.input)) << c.name;
  }
  // The H.263 picture formats are accepted.
  auto r = request(9000);
  // 352x288 is an H.263 picture format, unlike 640x360 above.
  r.set_outcodec(vidforge::H263);
  r.mutable_quality()->set_width(352);
  r.mutable_quality()->set_height(288);
  auto ok = NewTranscoder(p.Out(), logger_, config_, r, mk_);
  EXPECT_TRUE(ok.ok()) << ok.status();
}

}  // namespace
}  // namespace vf::transcoder
