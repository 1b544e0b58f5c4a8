// /ping latency of an HTTP listener while hostile clients hold connections:
// `-slow` clients trickle a request head one byte a second and `-idle`
// connections send nothing; a client the server closes reconnects at once.
// Runs the same load against the listener settings the service had before
// (the library's pool of 8 threads, 2 s keep-alive) and today's HttpListener,
// one after the other in this process, and prints p50/p99 side by side with
// their ratios. A ping that has no answer after -timeout_ms counts at that
// figure and as failed.
//
//   http_bench [-slow=64] [-idle=2000] [-pings=200] [-gap_ms=20]
//              [-timeout_ms=2000] [-budget_s=15] [-warmup_ms=3000]

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vidforge/router/http_listener.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Options {
  int slow = 64;
  int idle = 2000;
  int pings = 200;
  int gapMs = 20;
  int timeoutMs = 2000;
  int budgetS = 15;
  int warmupMs = 3000;
};

int connectNonBlocking(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The hostile clients, run by one thread with epoll: a socket the server
// closes (or answers) is replaced at once.
class Load {
 public:
  Load(int port, const Options& o) : port_(port), slowCount_(o.slow), idleCount_(o.idle) {}
  ~Load() { Stop(); }

  void Start() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < slowCount_ + idleCount_; ++i) slots_.push_back({-1, i < slowCount_, 0});
    for (std::size_t i = 0; i < slots_.size(); ++i) open(i);
    thread_ = std::thread([this] { run(); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    for (auto& s : slots_) {
      if (s.fd >= 0) ::close(s.fd);
    }
    ::close(epoll_);
  }
  uint64_t Reconnects() const { return reconnects_; }

 private:
  struct Slot {
    int fd;
    bool slow;
    std::size_t sent;
  };

  void open(std::size_t i) {
    Slot& s = slots_[i];
    s.fd = connectNonBlocking(port_);
    s.sent = 0;
    if (s.fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
  }
  void reopen(std::size_t i) {
    if (slots_[i].fd >= 0) ::close(slots_[i].fd);
    slots_[i].fd = -1;
    ++reconnects_;
    open(i);
  }

  void run() {
    // A request head that never ends.
    const std::string head = "GET /ping HTTP/1.1\r\nHost: bench\r\nX-Trickle: ";
    std::vector<epoll_event> events(512);
    auto nextTick = Clock::now();
    while (!stop_) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int k = 0; k < n; ++k) {
        const std::size_t i = events[k].data.u64;
        char buf[512];
        // Data (an answer) or an end: drop the connection and open another.
        (void)!::recv(slots_[i].fd, buf, sizeof(buf), MSG_DONTWAIT);
        reopen(i);
      }
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].fd < 0) reopen(i);
      }
      if (Clock::now() >= nextTick) {
        nextTick += milliseconds(1000);
        for (std::size_t i = 0; i < slots_.size(); ++i) {
          Slot& s = slots_[i];
          if (!s.slow || s.fd < 0) continue;
          const char c = s.sent < head.size() ? head[s.sent] : 'a';
          if (::send(s.fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
            ++s.sent;
          } else if (errno != EAGAIN && errno != ENOTCONN) {
            reopen(i);
          }
        }
      }
    }
  }

  const int port_;
  const int slowCount_;
  const int idleCount_;
  int epoll_ = -1;
  std::vector<Slot> slots_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> reconnects_{0};
};

// One health check as the agent makes it: a new connection, one request.
// Milliseconds to the whole answer, or nothing after `timeout`.
std::optional<double> pingOnce(int port, milliseconds timeout) {
  const auto start = Clock::now();
  const auto end = start + timeout;
  int fd = connectNonBlocking(port);
  if (fd < 0) return std::nullopt;
  const std::string req = "GET /ping HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  std::string got;
  std::optional<double> result;
  while (Clock::now() < end) {
    const int left = static_cast<int>(std::chrono::ceil<milliseconds>(end - Clock::now()).count());
    pollfd p{fd, static_cast<short>(sent < req.size() ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    if (sent < req.size()) {
      const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
      continue;
    }
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find("\r\n\r\npong") != std::string::npos) {
      result = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
  }
  ::close(fd);
  return result;
}

struct Figures {
  int pings = 0;
  int failed = 0;
  double p50 = 0;
  double p99 = 0;
  uint64_t reconnects = 0;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t idx =
      std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[idx];
}

Figures measure(int port, const Options& o) {
  Load load(port, o);
  load.Start();
  std::this_thread::sleep_for(milliseconds(o.warmupMs));
  Figures f;
  std::vector<double> ms;
  const auto budgetEnd = Clock::now() + std::chrono::seconds(o.budgetS);
  for (int i = 0; i < o.pings && Clock::now() < budgetEnd; ++i) {
    auto r = pingOnce(port, milliseconds(o.timeoutMs));
    ++f.pings;
    if (!r) ++f.failed;
    ms.push_back(r.value_or(o.timeoutMs));
    std::this_thread::sleep_for(milliseconds(o.gapMs));
  }
  f.reconnects = load.Reconnects();
  load.Stop();
  f.p50 = percentile(ms, 0.50);
  f.p99 = percentile(ms, 0.99);
  return f;
}

void pingRoute(httplib::Server& srv) {
  srv.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
}

// The listener as the service had it: the library's own accept loop and a
// pool of 8 threads with an unbounded queue, keep-alive 2 s.
Figures measureOld(const Options& o) {
  httplib::Server srv;
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  srv.new_task_queue = [] { return new httplib::ThreadPool(8); };
  srv.set_keep_alive_timeout(2);
  pingRoute(srv);
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { srv.listen_after_bind(); });
  Figures f = measure(port, o);
  srv.stop();
  serving.join();
  return f;
}

Figures measureNew(const Options& o) {
  vf::router::HttpListener listener;
  pingRoute(listener.Server());
  (void)listener.Listen("127.0.0.1:0");
  std::thread serving([&] { (void)listener.Serve(); });
  Figures f = measure(listener.Port(), o);
  listener.Stop();
  serving.join();
  return f;
}

bool parseFlag(const char* arg, const char* name, int& out) {
  const std::string prefix = fmt::format("-{}=", name);
  if (std::strncmp(arg, prefix.c_str(), prefix.size()) != 0) return false;
  out = std::atoi(arg + prefix.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (!parseFlag(argv[i], "slow", o.slow) && !parseFlag(argv[i], "idle", o.idle) &&
        !parseFlag(argv[i], "pings", o.pings) && !parseFlag(argv[i], "gap_ms", o.gapMs) &&
        !parseFlag(argv[i], "timeout_ms", o.timeoutMs) &&
        !parseFlag(argv[i], "budget_s", o.budgetS) &&
        !parseFlag(argv[i], "warmup_ms", o.warmupMs)) {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  // Both ends of every load connection live in this process.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  const rlim_t need = static_cast<rlim_t>(2 * (o.slow + o.idle) + 256);
  if (rl.rlim_cur < need) {
    rl.rlim_cur = std::min(need, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < need) {
    std::fprintf(stderr, "descriptor limit %llu is below the %llu this load needs\n",
                 static_cast<unsigned long long>(rl.rlim_cur),
                 static_cast<unsigned long long>(need));
    return 1;
  }

  fmt::print(
      "/ping on a new connection each, while {} slow and {} silent clients hold "
      "connections (timeout {} ms)\n",
      o.slow, o.idle, o.timeoutMs);
  const Figures before = measureOld(o);
  const Figures after = measureNew(o);
  fmt::print("{:<22} {:>6} {:>7} {:>10} {:>10} {:>11}\n", "listener", "pings", "failed", "p50 ms",
             "p99 ms", "reconnects");
  for (const auto& [name, f] : {std::pair{"before (pool of 8)", before}, {"after (gate)", after}}) {
    fmt::print("{:<22} {:>6} {:>7} {:>10.2f} {:>10.2f} {:>11}\n", name, f.pings, f.failed, f.p50,
               f.p99, f.reconnects);
  }
  fmt::print("ratio before/after: p50 {:.1f}x, p99 {:.1f}x\n",
             before.p50 / std::max(after.p50, 1e-3), before.p99 / std::max(after.p99, 1e-3));
  return 0;
}
