#include "vidforge/router/connection_gate.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace vf::router {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 4096;
constexpr uint64_t kWakeId = 0;

// The descriptor limit leaves room for the rest of the process: outputs,
// workers and the other listener.
std::size_t capFor(std::size_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  const std::size_t quarter = std::max<std::size_t>(16, static_cast<std::size_t>(rl.rlim_cur / 4));
  return std::max<std::size_t>(1, std::min(wanted, quarter));
}

// Milliseconds to `deadline`, rounded up; 0 once it has passed.
int msUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// Waits until `fd` has `events` or `deadline` passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = msUntil(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) continue;  // rounding: look at the clock again
    if (errno != EINTR) return false;
  }
}

// The length of the request head in `rest` up to and with its empty line,
// or npos while it is incomplete.
std::size_t headLength(std::string_view rest) {
  const std::size_t crlf = rest.find("\r\n\r\n");
  const std::size_t lf = rest.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) {
    return crlf + 4;
  }
  return lf + 2;
}

bool headComplete(const std::string& buf, std::size_t from) {
  return headLength(std::string_view(buf).substr(from)) != std::string_view::npos;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Head plus body length of the complete head at the start of `rest`; npos
// when the body's end cannot be told from the head (chunked, or a bad
// Content-Length): such a connection ends after its answer.
std::size_t requestLength(std::string_view rest) {
  const std::size_t head = headLength(rest);
  std::size_t body = 0;
  std::string_view lines = rest.substr(0, head);
  while (!lines.empty()) {
    const std::size_t eol = lines.find('\n');
    std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 1);
    if (startsWithNoCase(line, "transfer-encoding:")) return std::string_view::npos;
    if (!startsWithNoCase(line, "content-length:")) continue;
    std::string_view value = line.substr(15);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), body);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      return std::string_view::npos;
    }
  }
  if (body > std::string_view::npos - head - 1) return std::string_view::npos;
  return head + body;
}

void hostAndPort(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), serv,
                    sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

}  // namespace

struct ConnectionGate::Connection {
  enum class Phase { Idle, Head, Busy };

  int fd = -1;
  uint64_t id = 0;
  Phase phase = Phase::Idle;
  // Idle: when the silence ends it; Head or Busy: the request's deadline.
  Clock::time_point deadline;
  std::string buf;      // received and not yet consumed: buf[off..]
  std::size_t off = 0;  // read by the pool thread while Busy, else by the poller
  std::size_t served = 0;
  // The request being served: its length from its first byte (npos: not
  // known) and how much of it the library has read.
  std::size_t length = 0;
  std::size_t taken = 0;
  bool keep = false;  // the pool's verdict: serve the next request
  bool shutDown = false;

  std::size_t pending() const { return buf.size() - off; }
};

struct ConnectionGate::State {
  using Key = std::pair<Clock::time_point, uint64_t>;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> all;
  std::set<Key> idle;  // waiting for a first byte, by deadline (oldest first)
  std::set<Key> head;  // part of a head received, by deadline
  uint64_t nextId = kWakeId + 1;
  std::size_t busy = 0;
};

namespace {

// The stream a pool thread serves one request over: the head the poller
// buffered, then the socket, each wait bounded by the request's deadline;
// an answer's writes share one deadline, which starts at the answer's first
// write, so a handler that takes its time (a CPU profile) still gets the
// whole of it to write its answer.
class GateStream final : public httplib::Stream {
 public:
  GateStream(ConnectionGate::Connection& c, Clock::time_point readDeadline,
             Clock::duration writeTimeout)
      : c_(c), readDeadline_(readDeadline), writeTimeout_(writeTimeout) {}

  bool is_readable() const override {
    return c_.pending() > 0 || waitFor(c_.fd, POLLIN, readDeadline_);
  }
  bool is_writable() const override { return waitFor(c_.fd, POLLOUT, writeDeadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.pending() == 0) {
      c_.buf.resize(kReadChunk);
      c_.off = 0;
      ssize_t n = -1;
      for (;;) {
        n = ::recv(c_.fd, c_.buf.data(), c_.buf.size(), MSG_DONTWAIT);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (!waitFor(c_.fd, POLLIN, readDeadline_)) break;
      }
      c_.buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n <= 0) return n < 0 ? -1 : 0;
    }
    const std::size_t k = std::min(size, c_.pending());
    std::memcpy(ptr, c_.buf.data() + c_.off, k);
    c_.off += k;
    c_.taken += k;
    if (c_.off == c_.buf.size()) {
      c_.buf.clear();
      c_.off = 0;
    }
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitFor(c_.fd, POLLOUT, writeDeadline())) return -1;
    }
  }

  Clock::time_point writeDeadline() const {
    if (!writeDeadline_) writeDeadline_ = Clock::now() + writeTimeout_;
    return *writeDeadline_;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      hostAndPort(addr, len, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      hostAndPort(addr, len, ip, port);
    }
  }
  socket_t socket() const override { return c_.fd; }

 private:
  ConnectionGate::Connection& c_;
  const Clock::time_point readDeadline_;
  const Clock::duration writeTimeout_;
  mutable std::optional<Clock::time_point> writeDeadline_;  // from the first write on
};

}  // namespace

ConnectionGate::ConnectionGate(HttpLimits limits, ServeFn serve)
    : limits_(std::move(limits)),
      serve_(std::move(serve)),
      cap_(capFor(limits_.maxConnections)),
      state_(std::make_unique<State>()) {}

ConnectionGate::~ConnectionGate() {
  Stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epoll_ >= 0) ::close(epoll_);
}

void ConnectionGate::Start() {
  if (started_) return;
  started_ = true;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev);
  for (int i = 0; i < std::max(1, limits_.threads); ++i) {
    workers_.emplace_back([this] { workLoop(); });
  }
  poller_ = std::jthread([this] { pollLoop(); });
}

void ConnectionGate::Stop() {
  if (!started_ || !poller_.joinable()) return;
  stopping_ = true;
  wake();
  // The poller ends once every connection is closed, those of the pool
  // included; only then may the pool threads go.
  poller_.join();
  {
    std::lock_guard lock(poolMu_);
    workersEnd_ = true;
  }
  poolCv_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
}

void ConnectionGate::Admit(int fd) {
  {
    std::lock_guard lock(inboxMu_);
    // A burst the poller has not taken in yet is bounded like the table.
    if (!inboxClosed_ && inbox_.admitted.size() < cap_) {
      inbox_.admitted.push_back(fd);
      fd = -1;
    }
  }
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  wake();
}

void ConnectionGate::wake() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof(one));
}

void ConnectionGate::pollLoop() {
  State& s = *state_;
  std::vector<epoll_event> events(256);
  bool shutDownBusy = false;
  for (;;) {
    int timeout = 1000;
    if (!s.idle.empty()) timeout = std::min(timeout, msUntil(s.idle.begin()->first));
    if (!s.head.empty()) timeout = std::min(timeout, msUntil(s.head.begin()->first));
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t count = 0;
        (void)!::read(wakeFd_, &count, sizeof(count));
        continue;
      }
      auto it = s.all.find(id);
      if (it == s.all.end() || it->second->phase == Connection::Phase::Busy) continue;
      readHead(*it->second, now);
    }

    Inbox in;
    {
      std::lock_guard lock(inboxMu_);
      std::swap(in, inbox_);
      if (stopping_) inboxClosed_ = true;
    }
    for (int fd : in.admitted) addConnection(fd, now);
    for (Connection* c : in.returned) takeBack(c, now);

    if (stopping_) {
      std::vector<Connection*> waiting;
      for (auto& [id, c] : s.all) {
        if (c->phase != Connection::Phase::Busy) {
          waiting.push_back(c.get());
        } else if (!shutDownBusy) {
          ::shutdown(c->fd, SHUT_RDWR);  // wakes the pool thread serving it
        }
      }
      shutDownBusy = true;
      for (Connection* c : waiting) closeConnection(*c);
      if (s.busy == 0) return;
      continue;
    }
    expire(now);
  }
}

void ConnectionGate::addConnection(int fd, Clock::time_point now) {
  State& s = *state_;
  if (stopping_) {
    ::close(fd);
    return;
  }
  if (s.all.size() >= cap_) evictOne();
  if (s.all.size() >= cap_) {
    ::close(fd);
    return;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->id = s.nextId++;
  Connection& ref = *c;
  s.all.emplace(c->id, std::move(c));
  toWaiting(ref, now);
}

void ConnectionGate::evictOne() {
  State& s = *state_;
  std::set<State::Key>* from = !s.idle.empty() ? &s.idle : !s.head.empty() ? &s.head : nullptr;
  if (from == nullptr) return;
  auto it = s.all.find(from->begin()->second);
  if (it != s.all.end()) closeConnection(*it->second);
}

void ConnectionGate::toWaiting(Connection& c, Clock::time_point now) {
  State& s = *state_;
  if (headComplete(c.buf, c.off)) {
    c.deadline = now + limits_.requestTimeout;
    toPool(c);
    return;
  }
  if (c.pending() > 0) {
    c.phase = Connection::Phase::Head;
    c.deadline = now + limits_.requestTimeout;
    s.head.emplace(c.deadline, c.id);
  } else {
    c.phase = Connection::Phase::Idle;
    c.deadline = now + limits_.idleTimeout;
    s.idle.emplace(c.deadline, c.id);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = c.id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) closeConnection(c);
}

void ConnectionGate::readHead(Connection& c, Clock::time_point now) {
  State& s = *state_;
  if (c.off > 0) {
    c.buf.erase(0, c.off);
    c.off = 0;
  }
  const std::size_t had = c.buf.size();
  const std::size_t room = limits_.maxHeadBytes + 1 - std::min(had, limits_.maxHeadBytes);
  c.buf.resize(had + std::min(room, kReadChunk));
  ssize_t n = ::recv(c.fd, c.buf.data() + had, c.buf.size() - had, MSG_DONTWAIT);
  c.buf.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    closeConnection(c);
    return;
  }
  if (c.phase == Connection::Phase::Idle) {
    s.idle.erase({c.deadline, c.id});
    c.phase = Connection::Phase::Head;
    c.deadline = now + limits_.requestTimeout;
    s.head.emplace(c.deadline, c.id);
  }
  // Only the new bytes and the three before them can end the head.
  if (headComplete(c.buf, had >= 3 ? had - 3 : 0)) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    toPool(c);
  } else if (c.buf.size() > limits_.maxHeadBytes) {
    closeConnection(c);
  }
}

void ConnectionGate::toPool(Connection& c) {
  State& s = *state_;
  if (c.phase == Connection::Phase::Idle) s.idle.erase({c.deadline, c.id});
  if (c.phase == Connection::Phase::Head) s.head.erase({c.deadline, c.id});
  c.phase = Connection::Phase::Busy;
  c.length = requestLength(std::string_view(c.buf).substr(c.off));
  c.taken = 0;
  ++s.busy;
  {
    std::lock_guard lock(poolMu_);
    ready_.push_back(&c);
  }
  poolCv_.notify_one();
}

void ConnectionGate::takeBack(Connection* c, Clock::time_point now) {
  --state_->busy;
  if (!c->keep || stopping_) {
    closeConnection(*c);
    return;
  }
  toWaiting(*c, now);
}

void ConnectionGate::closeConnection(Connection& c) {
  State& s = *state_;
  if (c.phase == Connection::Phase::Idle) s.idle.erase({c.deadline, c.id});
  if (c.phase == Connection::Phase::Head) s.head.erase({c.deadline, c.id});
  ::close(c.fd);  // leaves the epoll set with it
  s.all.erase(c.id);
}

void ConnectionGate::expire(Clock::time_point now) {
  State& s = *state_;
  for (std::set<State::Key>* set : {&s.idle, &s.head}) {
    while (!set->empty() && set->begin()->first <= now) {
      auto it = s.all.find(set->begin()->second);
      if (it == s.all.end()) {
        set->erase(set->begin());
        continue;
      }
      closeConnection(*it->second);
    }
  }
}

void ConnectionGate::workLoop() {
  for (;;) {
    Connection* c = nullptr;
    {
      std::unique_lock lock(poolMu_);
      poolCv_.wait(lock, [this] { return workersEnd_ || !ready_.empty(); });
      if (ready_.empty()) return;
      c = ready_.front();
      ready_.pop_front();
    }
    c->keep = false;
    if (!stopping_) serveOne(*c);
    giveBack(c);
  }
}

namespace {
// The socket of the request the calling pool thread serves; -1 elsewhere.
thread_local int servedFd = -1;
}  // namespace

bool ClientGone() {
  if (servedFd < 0) return false;
  pollfd p{servedFd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) return true;
  if ((p.revents & POLLIN) == 0) return false;
  // Readable: the bytes of a next request, or the end of the stream.
  char byte;
  const ssize_t n = ::recv(servedFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void ConnectionGate::serveOne(Connection& c) {
  ++c.served;
  const bool lastOne = c.served >= limits_.maxRequestsPerConnection;
  GateStream stream(c, c.deadline, limits_.writeTimeout);
  bool closed = false;
  bool ok = false;
  servedFd = c.fd;
  try {
    ok = serve_(stream, lastOne, closed);
  } catch (...) {
    ok = false;
  }
  servedFd = -1;
  c.keep = ok && !closed && !lastOne && c.length != std::string_view::npos;
  // A body the answer did not need (a refused method's) is skipped when it
  // has arrived; otherwise the connection ends, so it is never read as the
  // next request.
  if (c.keep && c.taken < c.length) {
    const std::size_t rest = c.length - c.taken;
    if (c.pending() >= rest) {
      c.off += rest;
    } else {
      c.keep = false;
    }
  }
}

void ConnectionGate::giveBack(Connection* c) {
  {
    std::lock_guard lock(inboxMu_);
    inbox_.returned.push_back(c);
  }
  wake();
}

}  // namespace vf::router
