// The service as a process on loopback, measured from outside the way the
// media controller drives it (no Consul, an in-process fake media controller,
// the real worker program):
//
//  live  SetOutputLive calls per second and their latency, with 1 and with 20
//        outputs in the table, from several client threads over several
//        channels: first as fast as the clients go (closed loop), then paced
//        at -rate calls per second. Alongside: the service's CPU, its peak
//        thread count and the ping hand-offs that timed out.
//  add   AddVideoOutput latency, and the time from AddVideoOutput to the first
//        transcoded packet at the target, side by side with a bare
//        gst-launch-1.0 of the same pipeline text started at the same moment
//        on the same live VP8 input.
//  cpu   The service process's own CPU (its utime + stime, not its workers')
//        with -outputs live outputs of 640x360@25 VP8 -> H.264, each fed with
//        live VP8 and confirmed with SetOutputLive every second.
//
//   service_bench [-part=all|live|add|cpu] [flags; -h lists them]
//
// Prints figures and ratios; asserts nothing about time. Needs the GStreamer
// plug-in registry warm (source scripts/env.sh first; run.sh does).
#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>

#include "common/proc_stats.h"
#include "configs/gstconfig.h"
#include "e2e/service.h"
#include "fakes/mediacontroller/fake_mediacontroller.h"
#include "harness.h"
#include "tools/flags/flags.h"
#include "tools/sys/unique_fd.h"

namespace vf::servicebench {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

double msSince(Clock::time_point t0, Clock::time_point t1 = Clock::now()) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// ---------------------------------------------------------------------------
// /proc readings.

// utime + stime of each thread of a process, by thread id.
std::map<pid_t, double> threadCpuSeconds(pid_t pid) {
  std::map<pid_t, double> out;
  DIR* d = ::opendir(fmt::format("/proc/{}/task", pid).c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (auto cpu = bench::StatCpuSeconds(fmt::format("/proc/{}/task/{}/stat", pid, e->d_name)))
      out[std::stoi(e->d_name)] = *cpu;
  }
  ::closedir(d);
  return out;
}

double workersCpuSeconds(pid_t service) {
  double sum = 0;
  for (pid_t p : e2e::ChildrenNamed(service, "pipeworker")) sum += bench::CpuSeconds(p);
  return sum;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

size_t countOccurrences(const std::string& text, const std::string& part, size_t from) {
  size_t n = 0;
  for (size_t pos = text.find(part, from); pos != std::string::npos;
       pos = text.find(part, pos + part.size()))
    ++n;
  return n;
}

// Samples the service's thread count until destroyed; keeps the peak.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!stop_) {
        lock.unlock();
        long n = bench::StatusField(pid_, "Threads");
        lock.lock();
        peak_ = std::max(peak_, n);
        cv_.wait_for(lock, 10ms, [&] { return stop_; });
      }
    });
  }
  ~ThreadSampler() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  long Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  pid_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  long peak_ = 0;      // guarded by mu_
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Media helpers.

// A UDP socket bound to an ephemeral port of 127.0.0.1, which goes to
// `port`; a receive buffer of `rcvbuf` bytes when not 0. Throws `what` when
// the socket cannot be had.
sys::UniqueFd loopbackUdp(const char* what, int* port, int rcvbuf = 0) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (rcvbuf != 0) ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (!fd || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error(what);
  *port = ntohs(a.sin_port);
  return fd;
}

// Receives a live RTP stream on 127.0.0.1 and copies every datagram to each
// destination of the moment, so that inputs learnt later (the service answers
// with its input port) see the same stream as those known before.
class FanOut {
 public:
  FanOut() {
    fd_ = loopbackUdp("fan-out socket", &port_, 1 << 21);
    thread_ = std::thread([this] { run(); });
  }
  ~FanOut() {
    stop_ = true;
    thread_.join();
  }
  int Port() const { return port_; }
  void Add(int port) {
    std::lock_guard lock(mu_);
    dests_.push_back(port);
  }
  void Remove(int port) {
    std::lock_guard lock(mu_);
    dests_.erase(std::remove(dests_.begin(), dests_.end(), port), dests_.end());
  }
  long Packets() const { return packets_; }

 private:
  void run() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      ++packets_;
      std::lock_guard lock(mu_);
      for (int port : dests_) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::sendto(fd_.Get(), buf, size_t(n), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
      }
    }
  }

  sys::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> packets_{0};
  std::mutex mu_;
  std::vector<int> dests_;  // guarded by mu_
  std::thread thread_;
};

// A live VP8 640x360@25 moving test pattern (about 1.2 Mbit/s) sent as RTP to
// 127.0.0.1:port.
std::unique_ptr<workertest::GstPipeline> liveVp8Sender(int port, int64_t keyint) {
  auto p = std::make_unique<workertest::GstPipeline>(fmt::format(
      "videotestsrc is-live=true pattern=smpte horizontal-speed=2 ! "
      "video/x-raw,width=640,height=360,framerate=25/1 ! "
      "vp8enc deadline=1 cpu-used=8 end-usage=cbr target-bitrate=1200000 keyframe-max-dist={} ! "
      "rtpvp8pay pt=96 ssrc=4242 ! udpsink host=127.0.0.1 port={}",
      keyint, port));
  if (!p->Ok()) throw std::runtime_error("sender pipeline");
  return p;
}

// UDP sockets on 127.0.0.1 that count what arrives, read by one thread.
class Targets {
 public:
  explicit Targets(size_t n) : sockets_(n), counts_(n), firsts_(n) {
    for (auto& c : counts_) c = 0;
    thread_ = std::thread([this] { run(); });
  }
  ~Targets() {
    stop_ = true;
    thread_.join();
  }
  int Port(size_t i) const { return sockets_[i].Port(); }
  long Count(size_t i) const { return counts_[i]; }
  // Waits for the first packet on socket i; its arrival time.
  std::optional<Clock::time_point> First(size_t i, Ms timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return firsts_[i].has_value(); })) return std::nullopt;
    return firsts_[i];
  }

 private:
  void run() {
    std::vector<pollfd> fds;
    for (auto& s : sockets_) fds.push_back({s.Fd(), POLLIN, 0});
    char buf[65536];
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      const auto now = Clock::now();
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        while (::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++counts_[i];
        std::lock_guard lock(mu_);
        if (!firsts_[i]) {
          firsts_[i] = now;
          cv_.notify_all();
        }
      }
    }
  }

  struct Socket {
    Socket() { fd_ = loopbackUdp("target socket", &port_); }
    int Fd() const { return fd_.Get(); }
    int Port() const { return port_; }
    sys::UniqueFd fd_;
    int port_ = 0;
  };

  std::vector<Socket> sockets_;
  std::vector<std::atomic<long>> counts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Clock::time_point>> firsts_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The service under test.

struct Instance {
  std::unique_ptr<fakes::FakeMediaController> mc;
  std::unique_ptr<e2e::Service> service;

  ~Instance() {
    if (service && service->Running()) {
      service->Signal(SIGTERM);
      service->WaitExit(10s);
    }
  }
};

std::unique_ptr<Instance> startService(int maxPingMs, int portSpan) {
  auto inst = std::make_unique<Instance>();
  auto mc = fakes::FakeMediaController::Start();
  if (!mc.ok()) throw std::runtime_error("fake media controller: " + mc.status().ToString());
  inst->mc = std::move(*mc);
  e2e::ServicePorts ports;
  ports.minUdp = e2e::FreePortRange(portSpan);
  ports.maxUdp = ports.minUdp + portSpan;
  e2e::Env env = e2e::BaseEnv(ports, inst->mc->Address(), maxPingMs);
  env["USE_GST_IMAGEFREEZE"] = "true";
  inst->service = e2e::Service::Start(env);
  if (!inst->service->WaitReady(20s))
    throw std::runtime_error("service did not start:\n" + inst->service->Stdout() +
                             inst->service->Stderr());
  return inst;
}

vidforge::AddVideoOutputRequest outputRequest(const std::string& id, int targetPort) {
  auto r = e2e::AddRequest(id, "bench", targetPort, vidforge::VP8, vidforge::H264);
  auto* q = r.mutable_quality();
  q->set_width(640);
  q->set_height(360);
  q->set_framerate(25);
  q->set_bitratekbitsec(800);
  r.set_outpayload(96);
  r.set_outssrc(1234);
  return r;
}

std::optional<int> addOutput(vidforge::Vidforge::Stub& api,
                             const vidforge::AddVideoOutputRequest& req) {
  vidforge::AddVideoOutputResponse resp;
  auto st = api.AddVideoOutput(e2e::Ctx(10s).get(), req, &resp);
  if (!st.ok()) {
    fmt::print(stderr, "AddVideoOutput {}: {}\n", req.id(), st.error_message());
    return std::nullopt;
  }
  return resp.inputaddress().port();
}

void removeOutput(vidforge::Vidforge::Stub& api, const std::string& id) {
  vidforge::RemoveOutputRequest req;
  req.set_id(id);
  vidforge::RemoveOutputResponse resp;
  api.RemoveOutput(e2e::Ctx(5s).get(), req, &resp);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())));
  return v[i];
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---------------------------------------------------------------------------
// live

struct LiveResult {
  double callsPerSec = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
  long errors = 0;
  double serviceCpu = 0, workersCpu = 0, benchCpu = 0;
  long peakThreads = 0;
  size_t pingTimeouts = 0;
  // The service's CPU split: threads alive through the whole phase, and
  // threads that started or ended during it (the hand-off tasks).
  double longLivedCpu = 0, shortLivedCpu = 0;
};

// Runs `threads` clients for `seconds`, each on channel (index % channels),
// calling SetOutputLive round-robin over `ids`; rate 0: as fast as they go,
// otherwise each client keeps its share of `rate` on a fixed schedule (a
// call that falls behind goes at once; latency is from its actual start).
LiveResult runLive(Instance& inst, const std::vector<std::string>& ids, int threads, int channels,
                   double seconds, double rate) {
  std::vector<std::unique_ptr<vidforge::Vidforge::Stub>> stubs;
  const std::string target = "127.0.0.1:" + inst.service->Environment().at("GRPC_PORT");
  for (int c = 0; c < channels; ++c) {
    grpc::ChannelArguments args;
    args.SetInt("vf.bench.channel", c);  // distinct arguments: a connection of its own
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stubs.push_back(vidforge::Vidforge::NewStub(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args)));
  }
  // Warm every connection.
  for (auto& s : stubs) {
    vidforge::SetOutputLiveRequest req;
    req.set_id(ids[0]);
    vidforge::SetOutputLiveResponse resp;
    s->SetOutputLive(e2e::Ctx(5s).get(), req, &resp);
  }

  const pid_t pid = inst.service->Pid();
  const size_t logFrom = inst.service->Stdout().size();
  std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
  std::atomic<long> errors{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  const auto duration = std::chrono::duration<double>(seconds);
  Clock::time_point start;
  LiveResult r;
  {
    ThreadSampler sampler(pid);
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back([&, t] {
        auto& stub = *stubs[size_t(t % channels)];
        auto& mine = lat[size_t(t)];
        mine.reserve(200000);
        while (!go) std::this_thread::yield();
        const auto begin = start;
        const auto end = begin + std::chrono::duration_cast<Clock::duration>(duration);
        const auto period = rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(threads / rate))
                                     : Clock::duration::zero();
        // Spread the clients' schedules over one period.
        auto next = begin + period * t / threads;
        size_t k = size_t(t);
        vidforge::SetOutputLiveRequest req;
        vidforge::SetOutputLiveResponse resp;
        for (;;) {
          if (rate > 0) {
            std::this_thread::sleep_until(next);
            next += period;
          }
          const auto t0 = Clock::now();
          if (t0 >= end) break;
          req.set_id(ids[k++ % ids.size()]);
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + 5s);
          auto st = stub.SetOutputLive(&ctx, req, &resp);
          mine.push_back(msSince(t0));
          if (!st.ok() && errors++ == 0)
            fmt::print(stderr, "first failed SetOutputLive {}: {} {}\n", req.id(),
                       int(st.error_code()), st.error_message());
        }
      });
    }
    const auto threads0 = threadCpuSeconds(pid);
    const double cpu0 = bench::CpuSeconds(pid), work0 = workersCpuSeconds(pid),
                 self0 = bench::CpuSeconds(::getpid());
    start = Clock::now();
    go = true;
    for (auto& c : clients) c.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    r.serviceCpu = (bench::CpuSeconds(pid) - cpu0) / wall;
    double longLived = 0;
    for (const auto& [tid, cpu] : threadCpuSeconds(pid)) {
      auto before = threads0.find(tid);
      if (before != threads0.end()) longLived += cpu - before->second;
    }
    r.longLivedCpu = longLived / wall;
    r.shortLivedCpu = r.serviceCpu - r.longLivedCpu;
    r.workersCpu = (workersCpuSeconds(pid) - work0) / wall;
    r.benchCpu = (bench::CpuSeconds(::getpid()) - self0) / wall;
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    r.callsPerSec = double(all.size()) / wall;
    r.p50 = percentile(all, 50);
    r.p90 = percentile(all, 90);
    r.p99 = percentile(all, 99);
    r.max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    r.errors = errors;
    // Hand-offs still waiting end within their bound; let them, so that the
    // next phase starts from a quiet service.
    std::this_thread::sleep_for(3500ms);
    r.peakThreads = sampler.Peak();
  }
  r.pingTimeouts = countOccurrences(inst.service->Stdout(), "can't ping transcoder!", logFrom);
  return r;
}

int partLive(int64_t threads, int64_t channels, double seconds, double rate, int maxPingMs) {
  fmt::print("\n== SetOutputLive: {} client threads over {} channels, {} s per phase\n", threads,
             channels, seconds);
  auto inst = startService(maxPingMs, 400);
  auto& api = inst->service->Api();
  workertest::UdpReceiver sink;  // the outputs get no input; nothing arrives
  std::vector<std::string> ids;
  e2e::Pinger keeper(api, 1000ms);
  for (int i = 0; i < 20; ++i) {
    std::string id = fmt::format("live-{}", i);
    if (!addOutput(api, outputRequest(id, sink.Port()))) return 1;
    keeper.Add(id);
    ids.push_back(id);
  }
  std::this_thread::sleep_for(1s);  // workers up
  fmt::print("service pid {}, {} threads at rest with 20 outputs, load {}\n", inst->service->Pid(),
             bench::StatusField(inst->service->Pid(), "Threads"), loadAverage());
  fmt::print(
      "{:>7} {:>7} {:>8} {:>7} {:>7} {:>7} {:>7} {:>6} {:>7} {:>7} {:>7} {:>7} {:>7} {:>8} "
      "{:>8}\n",
      "outputs", "mode", "calls/s", "p50 ms", "p90 ms", "p99 ms", "max ms", "errors", "svc cpu",
      "(long", "short)", "wrk cpu", "bch cpu", "peak thr", "timeouts");
  struct Row {
    int outputs;
    double rate;
  };
  // Row 0 calls for an id that is not in the table: the control API's own
  // cost (gRPC, interceptor, call log) without a hand-off, for comparison.
  // The single-output rows come last: there the ping hand-offs can pile up,
  // and what they leave behind would weigh on the rows after them.
  const Row rows[] = {{0, 0}, {20, 0}, {20, rate}, {1, 0}, {1, rate}};
  std::vector<LiveResult> results;
  for (const auto& row : rows) {
    std::vector<std::string> use(ids.begin(), ids.begin() + row.outputs);
    if (use.empty()) use.push_back("absent");
    auto r = runLive(*inst, use, int(threads), int(channels), seconds, row.rate);
    fmt::print(
        "{:>7} {:>7} {:>8.0f} {:>7.2f} {:>7.2f} {:>7.2f} {:>7.1f} {:>6} {:>7.3f} {:>7.3f} "
        "{:>7.3f} {:>7.3f} {:>7.3f} {:>8} {:>8}\n",
        row.outputs, row.rate > 0 ? fmt::format("{:.0f}/s", row.rate) : "max", r.callsPerSec, r.p50,
        r.p90, r.p99, r.max, r.errors, r.serviceCpu, r.longLivedCpu, r.shortLivedCpu, r.workersCpu,
        r.benchCpu, r.peakThreads, r.pingTimeouts);
    results.push_back(r);
  }
  fmt::print(
      "(outputs 0: an unknown id, answered NOT_FOUND without a hand-off. cpu in cores: svc = the "
      "service process, split into threads alive through the phase and threads that started or "
      "ended in it; wrk = its workers; bch = this program with its clients)\n");
  fmt::print(
      "goal >= 5000 calls/s with p99 < 5 ms. ratios: max calls/s / 5000: {:.2f} (1 output), "
      "{:.2f} (20 outputs); paced p99 / 5 ms: {:.2f} (1 output), {:.2f} (20 outputs)\n",
      results[3].callsPerSec / 5000, results[1].callsPerSec / 5000, results[4].p99 / 5,
      results[2].p99 / 5);
  auto perCall = [](const LiveResult& r) { return r.serviceCpu / r.callsPerSec * 1e6; };
  fmt::print(
      "service CPU per call: {:.1f} us (unknown id), {:.1f} us (1 output), {:.1f} us (20 "
      "outputs); ratio to the unknown-id call: {:.2f} (1 output), {:.2f} (20 outputs)\n",
      perCall(results[0]), perCall(results[3]), perCall(results[1]),
      perCall(results[3]) / perCall(results[0]), perCall(results[1]) / perCall(results[0]));
  fmt::print("max calls/s ratio to the unknown-id call: {:.2f} (1 output), {:.2f} (20 outputs)\n",
             results[3].callsPerSec / results[0].callsPerSec,
             results[1].callsPerSec / results[0].callsPerSec);
  for (auto& id : ids) removeOutput(api, id);
  return 0;
}

// ---------------------------------------------------------------------------
// churn

// How the churned outputs end.
enum class EndKind {
  Removed,        // RemoveOutput after their lifetime: a quick end
  SlowNotice,     // never pinged: they time out, and the controller answers 5 s late
  FrozenRemoved,  // their worker is stopped (SIGSTOP), then RemoveOutput
};

const char* endName(EndKind k) {
  switch (k) {
    case EndKind::Removed:
      return "removed";
    case EndKind::SlowNotice:
      return "timeout+slow notice";
    case EndKind::FrozenRemoved:
      return "frozen+removed";
  }
  return "?";
}

// Adds `perSecond` outputs a second on a thread of its own and ends each
// one about `lifetime` after its start in the given way, until destroyed.
class Churn {
 public:
  Churn(Instance& inst, EndKind kind, int targetPort, double perSecond, Ms lifetime)
      : inst_(inst), kind_(kind), target_(targetPort), lifetime_(lifetime) {
    period_ =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / perSecond));
    thread_ = std::thread([this] { run(); });
  }
  ~Churn() {
    stop_ = true;
    thread_.join();
    for (auto& o : live_) removeOutput(inst_.service->Api(), o.id);
  }
  int Added() const { return added_; }
  int Ended() const { return ended_; }
  double WorstAddMs() const { return worstAdd_; }

 private:
  struct Started {
    std::string id;
    pid_t worker;
    Clock::time_point at;
  };

  void run() {
    auto& api = inst_.service->Api();
    auto next = Clock::now();
    while (!stop_) {
      std::this_thread::sleep_until(next);
      next += period_;
      const auto before = inst_.service->Workers();
      std::string id = fmt::format("churn-{}", added_.load());
      const auto t0 = Clock::now();
      if (!addOutput(api, outputRequest(id, target_))) continue;
      worstAdd_ = std::max(worstAdd_.load(), msSince(t0));
      ++added_;
      pid_t worker = 0;
      if (kind_ == EndKind::FrozenRemoved) {
        const auto until = Clock::now() + 500ms;
        while (worker == 0 && Clock::now() < until) {
          for (pid_t p : inst_.service->Workers())
            if (std::find(before.begin(), before.end(), p) == before.end()) worker = p;
          if (worker == 0) std::this_thread::sleep_for(5ms);
        }
      }
      live_.push_back({id, worker, Clock::now()});
      while (!live_.empty() && Clock::now() - live_.front().at >= lifetime_) {
        auto o = live_.front();
        live_.pop_front();
        ++ended_;
        if (kind_ == EndKind::SlowNotice) continue;  // ends by itself
        if (o.worker != 0) ::kill(o.worker, SIGSTOP);
        removeOutput(api, o.id);
      }
    }
  }

  Instance& inst_;
  const EndKind kind_;
  const int target_;
  const Ms lifetime_;
  Clock::duration period_{};
  std::deque<Started> live_;  // the churn thread's own
  std::atomic<int> added_{0}, ended_{0};
  std::atomic<double> worstAdd_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How many of the outputs named live-N (the pinged ones, which must live
// through the row) ended, and the first line that tells why one did.
struct Lost {
  size_t count = 0;
  std::string why;
};
Lost liveLostOf(Instance& inst) {
  std::istringstream lines(inst.service->Stdout());
  Lost lost;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"msg\":\"transcoder live-") != std::string::npos) ++lost.count;
    if (lost.why.empty() && line.find("trID=live-") != std::string::npos &&
        (line.find("will stop") != std::string::npos ||
         line.find("timeout pings!") != std::string::npos))
      lost.why = line;
  }
  return lost;
}

// SetOutputLive of 20 pinged outputs, paced, while other outputs come and
// go: each row is a fresh service, the first with quick ends only.
int partChurn(int64_t threads, int64_t channels, double seconds, double rate, double perSecond) {
  constexpr int kMaxPingMs = 1000;
  fmt::print(
      "\n== SetOutputLive ({:.0f}/s paced, {} threads) over 20 pinged outputs while {:.0f} "
      "outputs a second start and {:.0f} end; {} s per row\n",
      rate, threads, perSecond, perSecond, seconds);
  fmt::print("{:>20} {:>8} {:>7} {:>7} {:>7} {:>6} {:>5} {:>5} {:>9} {:>8} {:>9}\n", "ends",
             "calls/s", "p50 ms", "p99 ms", "max ms", "errors", "added", "ended", "add max ms",
             "lost", "p99 ratio");
  double baseP99 = 0;
  std::vector<double> p99s;
  for (EndKind kind : {EndKind::Removed, EndKind::SlowNotice, EndKind::FrozenRemoved}) {
    auto inst = startService(kMaxPingMs, 1600);
    auto& api = inst->service->Api();
    if (kind == EndKind::SlowNotice) {
      fakes::FakeBehaviour late;
      late.delay = 5s;  // beyond the service's 3 s deadline
      inst->mc->SetBehaviour(late);
    }
    workertest::UdpReceiver sink;
    e2e::Pinger keeper(api, 250ms);
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
      std::string id = fmt::format("live-{}", i);
      if (!addOutput(api, outputRequest(id, sink.Port()))) return 1;
      keeper.Add(id);
      ids.push_back(id);
    }
    std::this_thread::sleep_for(1s);
    LiveResult r;
    int added = 0, ended = 0;
    double worstAdd = 0;
    {
      Churn churn(*inst, kind, sink.Port(), perSecond, Ms(kMaxPingMs));
      std::this_thread::sleep_for(2500ms);  // endings under way before measuring
      r = runLive(*inst, ids, int(threads), int(channels), seconds, rate);
      added = churn.Added();
      ended = churn.Ended();
      worstAdd = churn.WorstAddMs();
    }
    if (kind == EndKind::Removed) baseP99 = r.p99;
    p99s.push_back(r.p99);
    const Lost lost = liveLostOf(*inst);
    fmt::print(
        "{:>20} {:>8.0f} {:>7.2f} {:>7.2f} {:>7.1f} {:>6} {:>5} {:>5} {:>9.1f} {:>8} {:>9.2f}\n",
        endName(kind), r.callsPerSec, r.p50, r.p99, r.max, r.errors, added, ended, worstAdd,
        lost.count, baseP99 > 0 ? r.p99 / baseP99 : 0.0);
    if (!lost.why.empty()) fmt::print("  first pinged output that ended: {}\n", lost.why);
    for (auto& id : ids) removeOutput(api, id);
  }
  fmt::print(
      "goal: p99 < 10 ms in every row and a p99 ratio <= 1.5 to the quick-end row. p99 / 10 ms: "
      "{:.2f} {:.2f} {:.2f}\n",
      p99s[0] / 10, p99s[1] / 10, p99s[2] / 10);
  fmt::print("(lost: pinged outputs that ended during the row, which must stay 0)\n");
  return 0;
}

// ---------------------------------------------------------------------------
// add

// gst-launch-1.0 takes the description as words.
std::vector<std::string> splitBlanks(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

int partAdd(int64_t rounds, int64_t keyint, bool dump) {
  fmt::print(
      "\n== AddVideoOutput: {} rounds, VP8 640x360@25 live input (key frame every {} frames) -> "
      "H.264 640x360@25 800 kbit/s\n",
      rounds, keyint);
  auto inst = startService(3000, 400);
  auto& api = inst->service->Api();
  e2e::Pinger keeper(api, 1000ms);
  FanOut fan;
  auto sender = liveVp8Sender(fan.Port(), keyint);
  std::this_thread::sleep_for(1s);  // the input is live before anything starts
  fmt::print("load {}\n", loadAverage());
  fmt::print("{:>5} {:>7} {:>9} {:>22} {:>27} {:>7}\n", "round", "first", "add ms",
             "add->first packet ms", "gst-launch->first packet ms", "ratio");
  std::vector<double> adds, svcFirst, gstFirst;
  // Round 0 warms the page cache and the service; it is printed, not counted.
  for (int64_t i = 0; i <= rounds; ++i) {
    Targets targets(2);  // 0: the service's output, 1: gst-launch-1.0's
    const std::string id = fmt::format("add-{}", i);
    const auto req = outputRequest(id, targets.Port(0));
    const int gstIn = workertest::FreePort(SOCK_DGRAM);
    const std::string text = configs::BuildGstCommand(req.quality(), req.incodec(), req.outcodec(),
                                                      gstIn, targets.Port(1), req.outpayload(),
                                                      req.outssrc(), 90000, true, "127.0.0.1");
    auto args = splitBlanks(text);

    double addMs = -1;
    int svcIn = 0;
    Clock::time_point svcStart, gstStart;
    std::unique_ptr<workertest::Process> gst;
    auto runService = [&] {
      svcStart = Clock::now();
      auto port = addOutput(api, req);
      addMs = msSince(svcStart);
      if (port) {
        svcIn = *port;
        fan.Add(svcIn);
        keeper.Add(id);
      }
    };
    auto runGst = [&] {
      fan.Add(gstIn);
      gstStart = Clock::now();
      gst = workertest::Process::Start("/usr/bin/gst-launch-1.0", args);
    };
    const bool serviceFirst = i % 2 == 0;
    std::thread a(serviceFirst ? std::function<void()>(runService) : runGst);
    std::thread b(serviceFirst ? std::function<void()>(runGst) : runService);
    a.join();
    b.join();
    auto f0 = targets.First(0, 30s);
    auto f1 = targets.First(1, 30s);
    removeOutput(api, id);
    keeper.Remove(id);
    gst.reset();  // kills and reaps it
    fan.Remove(gstIn);
    fan.Remove(svcIn);
    if (addMs < 0 || !f0 || !f1) {
      fmt::print(stderr, "round {}: {}\n", i,
                 addMs < 0 ? "add failed"
                 : !f0     ? "no packet from the service"
                           : "no packet from gst-launch-1.0");
      std::istringstream log(inst->service->Stdout());
      for (std::string line; std::getline(log, line);)
        if (line.find(id) != std::string::npos) fmt::print(stderr, "{}\n", line);
      return 1;
    }
    if (dump) {  // the output's own log lines, for a time line of its start
      std::istringstream log(inst->service->Stdout());
      for (std::string line; std::getline(log, line);)
        if (line.find("trID=" + id + "]") != std::string::npos)
          fmt::print("  {}\n", line.substr(0, 300));
    }
    const double s = msSince(svcStart, *f0), g = msSince(gstStart, *f1);
    fmt::print("{:>5} {:>7} {:>9.2f} {:>22.1f} {:>27.1f} {:>7.3f}\n", i,
               serviceFirst ? "service" : "gst", addMs, s, g, s / g);
    // The output's entry goes once its worker was stopped.
    inst->service->WaitStdout(fmt::format("transcoder {} removed", id), 10s);
    if (i == 0) continue;
    adds.push_back(addMs);
    svcFirst.push_back(s);
    gstFirst.push_back(g);
  }
  fmt::print(
      "AddVideoOutput ms: p50 {:.2f}, min {:.2f}, max {:.2f}; goal p50 < 20 ms, ratio p50 / 20 ms "
      "= {:.3f}\n",
      median(adds), *std::min_element(adds.begin(), adds.end()),
      *std::max_element(adds.begin(), adds.end()), median(adds) / 20);
  fmt::print(
      "first packet ms (median): service {:.1f} (from AddVideoOutput), gst-launch-1.0 {:.1f} "
      "(from exec); ratio {:.3f} (goal <= 1.1); median of per-round ratios {:.3f}\n",
      median(svcFirst), median(gstFirst), median(svcFirst) / median(gstFirst), [&] {
        std::vector<double> r;
        for (size_t k = 0; k < svcFirst.size(); ++k) r.push_back(svcFirst[k] / gstFirst[k]);
        return median(r);
      }());
  return 0;
}

// ---------------------------------------------------------------------------
// cpu

int partCpu(int64_t outputs, double seconds, int64_t keyint, double warmup) {
  fmt::print(
      "\n== service CPU: {} outputs VP8 640x360@25 -> H.264 640x360@25 800 kbit/s, live input, "
      "SetOutputLive every 1 s, {} s after {} s of media\n",
      outputs, seconds, warmup);
  auto inst = startService(3000, 400);
  auto& api = inst->service->Api();
  const pid_t pid = inst->service->Pid();
  e2e::Pinger keeper(api, 1000ms);
  FanOut fan;
  Targets targets(static_cast<size_t>(outputs));
  auto sender = liveVp8Sender(fan.Port(), keyint);
  std::vector<std::string> ids;
  for (int64_t i = 0; i < outputs; ++i) {
    std::string id = fmt::format("cpu-{}", i);
    auto port = addOutput(api, outputRequest(id, targets.Port(size_t(i))));
    if (!port) return 1;
    fan.Add(*port);
    keeper.Add(id);
    ids.push_back(id);
  }
  for (int64_t i = 0; i < outputs; ++i) {
    if (!targets.First(size_t(i), 30s)) {
      fmt::print(stderr, "output {} delivered nothing within 30 s\n", i);
      return 1;
    }
  }
  // Warm-up; the relays' retransmission buffers grow for their first 30 s.
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  std::vector<long> before;
  for (int64_t i = 0; i < outputs; ++i) before.push_back(targets.Count(size_t(i)));
  const long in0 = fan.Packets();
  const auto threads0 = threadCpuSeconds(pid);
  const double cpu0 = bench::CpuSeconds(pid), work0 = workersCpuSeconds(pid),
               self0 = bench::CpuSeconds(::getpid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto threads1 = threadCpuSeconds(pid);
  const double svc = (bench::CpuSeconds(pid) - cpu0) / wall;
  const double work = (workersCpuSeconds(pid) - work0) / wall;
  const double self = (bench::CpuSeconds(::getpid()) - self0) / wall;
  const long inRate = long(double(fan.Packets() - in0) / wall);
  long minOut = -1, sumOut = 0;
  for (int64_t i = 0; i < outputs; ++i) {
    long n = long(double(targets.Count(size_t(i)) - before[size_t(i)]) / wall);
    sumOut += n;
    minOut = minOut < 0 ? n : std::min(minOut, n);
  }
  fmt::print("load {}; service threads {}, workers {}\n", loadAverage(),
             bench::StatusField(pid, "Threads"), e2e::ChildrenNamed(pid, "pipeworker").size());
  fmt::print(
      "input {} packets/s per output; output packets/s: {} in all, {} at the slowest output\n",
      inRate, sumOut, minOut);
  fmt::print(
      "CPU (cores): service {:.4f} ({:.2f}% of one core; goal < 5%, ratio to goal {:.3f}), "
      "workers {:.3f} in all ({:.3f} each), bench process (sender, fan-out, receivers) {:.3f}\n",
      svc, svc * 100, svc * 100 / 5, work, work / double(outputs), self);
  fmt::print("service / workers CPU ratio {:.4f}; service CPU per output {:.3f}% of one core\n",
             svc / work, svc * 100 / double(outputs));
  // Where the service's CPU goes: its busiest threads (all carry the name of
  // the thread that started them, so only their count and load tell them
  // apart).
  std::vector<double> busy;
  for (const auto& [tid, cpu] : threads1) {
    auto before = threads0.find(tid);
    busy.push_back((cpu - (before != threads0.end() ? before->second : 0)) / wall * 100);
  }
  std::sort(busy.rbegin(), busy.rend());
  std::string top;
  for (size_t i = 0; i < busy.size() && i < 24; ++i) top += fmt::format(" {:.2f}", busy[i]);
  fmt::print("busiest service threads, % of one core:{}\n", top);
  for (auto& id : ids) removeOutput(api, id);
  return 0;
}

int run(int argc, char** argv) {
  flags::FlagSet fs("service_bench");
  std::string* part = fs.String("part", "all", "all, live, churn, add or cpu");
  int64_t* threads = fs.Int("threads", 8, "live: client threads");
  int64_t* channels = fs.Int("channels", 4, "live: gRPC channels (connections)");
  int64_t* liveSeconds = fs.Int("liveSeconds", 5, "live: seconds per phase");
  int64_t* rate = fs.Int("rate", 5000, "live: calls per second of the paced phases");
  int64_t* rounds = fs.Int("rounds", 16, "add: measured add/remove rounds (after one warm-up)");
  int64_t* keyint = fs.Int("keyint", 1, "add: key-frame distance of the input, in frames");
  int64_t* cpuKeyint = fs.Int("cpuKeyint", 50, "cpu: key-frame distance of the input, in frames");
  int64_t* outputs = fs.Int("outputs", 10, "cpu: live outputs");
  int64_t* cpuSecondsFlag = fs.Int("cpuSeconds", 20, "cpu: measured seconds");
  int64_t* dump = fs.Int("dump", 0, "add: 1 prints each output's log lines");
  int64_t* cpuWarmup = fs.Int("cpuWarmup", 3, "cpu: seconds of media before measuring");
  int64_t* maxPingMs = fs.Int("maxPingMs", 3000, "live: MAX_PING_TIME_MS of the service");
  int64_t* churnRate = fs.Int("churnRate", 500, "churn: SetOutputLive calls per second");
  int64_t* churnPerSecond =
      fs.Int("churnPerSecond", 5, "churn: outputs started (and ended) a second");
  fs.ParseOrExit(argc, argv);
  const bool all = *part == "all";
  if ((!all && *part != "live" && *part != "churn" && *part != "add" && *part != "cpu") ||
      *threads < 1 || *churnRate < 1 || *churnPerSecond < 1 || *channels < 1 || *liveSeconds < 1 ||
      *rate < 1 || *rounds < 1 || *keyint < 1 || *cpuKeyint < 1 || *outputs < 1 ||
      *cpuSecondsFlag < 1 || *cpuWarmup < 0 || *maxPingMs < 100) {
    fmt::print(stderr, "bad arguments\n{}", fs.Usage());
    return 2;
  }
  gst_init(nullptr, nullptr);
  fmt::print("service_bench: {} cores online, load {}\n", sysconf(_SC_NPROCESSORS_ONLN),
             loadAverage());
  int rc = 0;
  if (rc == 0 && (all || *part == "live"))
    rc = partLive(*threads, *channels, double(*liveSeconds), double(*rate), int(*maxPingMs));
  if (rc == 0 && (all || *part == "churn"))
    rc = partChurn(*threads, *channels, double(*liveSeconds), double(*churnRate),
                   double(*churnPerSecond));
  if (rc == 0 && (all || *part == "add")) rc = partAdd(*rounds, *keyint, *dump != 0);
  if (rc == 0 && (all || *part == "cpu"))
    rc = partCpu(*outputs, double(*cpuSecondsFlag), *cpuKeyint, double(*cpuWarmup));
  return rc;
}

}  // namespace
}  // namespace vf::servicebench

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes
  try {
    return vf::servicebench::run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "service_bench: {}\n", e.what());
    return 1;
  }
}
