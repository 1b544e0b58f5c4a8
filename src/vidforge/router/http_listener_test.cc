#include "vidforge/router/http_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vf::router {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kPing[] = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr char kLastPing[] = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A listener with a /ping and a body-reading /echo route (and those `more`
// adds), serving on 127.0.0.1 from its own thread; stopped and joined at
// destruction.
struct Served {
  HttpListener listener;
  std::thread thread;
  absl::Status served;
  int port = 0;

  explicit Served(HttpLimits limits = {},
                  const std::function<void(httplib::Server&)>& more = nullptr)
      : listener(limits) {
    if (more) more(listener.Server());
    listener.Server().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    listener.Server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    auto bound = listener.Listen("127.0.0.1:0");
    EXPECT_TRUE(bound.ok()) << bound.status();
    port = listener.Port();
    thread = std::thread([this] { served = listener.Serve(); });
  }
  ~Served() { Finish(); }
  void Finish() {
    listener.Stop();
    if (thread.joinable()) thread.join();
  }
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the server sent until it closed the connection or `wait` passed.
struct Received {
  std::string text;
  bool closed = false;
};

Received readFor(int fd, milliseconds wait, std::size_t stopAt = std::string::npos) {
  Received r;
  const auto end = Clock::now() + wait;
  while (r.text.size() < stopAt) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

// Whole answers in `text` counted by their status lines.
int answers(const std::string& text) {
  int n = 0;
  for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
       at = text.find("HTTP/1.1 ", at + 1)) {
    ++n;
  }
  return n;
}

// One /ping on a new connection; the answer when it came within `wait`.
std::optional<std::string> ping(int port, milliseconds wait) {
  int fd = connectTo(port);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  if (sendAll(fd, kLastPing)) {
    Received r = readFor(fd, wait);
    if (r.text.find("pong") != std::string::npos) out = r.text;
  }
  ::close(fd);
  return out;
}

TEST(HttpListenerTest, HealthCheckAnswersWhileSlowAndSilentClientsHoldConnections) {
  // The service's own settings. Slow clients trickle a request one byte at
  // a time, silent ones connect and send nothing; neither may keep /ping
  // waiting for a request thread.
  Served s;
  constexpr int kSlow = 16;
  constexpr int kSilent = 200;
  std::vector<int> slow;
  std::vector<int> silent;
  for (int i = 0; i < kSlow; ++i) slow.push_back(connectTo(s.port));
  for (int i = 0; i < kSilent; ++i) silent.push_back(connectTo(s.port));
  for (int fd : slow) ASSERT_GE(fd, 0);
  for (int fd : silent) ASSERT_GE(fd, 0);

  const std::string trickle = "GET /ping?service_node_id=slow HTTP/1.1\r\nHost: x\r\n";
  int answered = 0;
  for (int round = 0; round < 5; ++round) {
    for (int fd : slow) (void)::send(fd, &trickle[round], 1, MSG_NOSIGNAL);
    // A generous bound: the point is that it answers at all.
    if (ping(s.port, milliseconds(2000))) ++answered;
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_EQ(answered, 5);
  for (int fd : slow) ::close(fd);
  for (int fd : silent) ::close(fd);
}

HttpLimits tightLimits() {
  HttpLimits l;
  l.threads = 2;
  l.idleTimeout = milliseconds(300);
  l.requestTimeout = milliseconds(600);
  l.writeTimeout = milliseconds(600);
  l.maxHeadBytes = 1024;
  l.maxRequestsPerConnection = 3;
  return l;
}

TEST(HttpListenerTest, ConnectionsOutsideTheirBoundsAreClosed) {
  Served s(tightLimits());
  struct Case {
    const char* name;
    // What the client does before it waits for the server to close.
    std::function<void(int fd)> drive;
  };
  const std::vector<Case> cases = {
      {"silent past the idle timeout", [](int) {}},
      {"head still incomplete at the request deadline, though bytes keep coming",
       [](int fd) {
         const std::string head = "GET /ping HTTP/1.1\r\nX-Slow: ";
         (void)sendAll(fd, head);
         for (int i = 0; i < 40; ++i) {
           if (!sendAll(fd, "a")) return;  // closed: done
           std::this_thread::sleep_for(milliseconds(50));
         }
       }},
      {"head larger than the limit",
       [](int fd) { (void)sendAll(fd, "GET /ping HTTP/1.1\r\nX-Big: " + std::string(2048, 'a')); }},
      {"silent after an answered request", [](int fd) { (void)sendAll(fd, kPing); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(s.port);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    c.drive(fd);
    Received r = readFor(fd, milliseconds(5000));
    ::close(fd);
    EXPECT_TRUE(r.closed);
    // Well within the 2 s the trickle above would take to finish the head.
    EXPECT_LT(Clock::now() - start, milliseconds(4000));
    EXPECT_EQ(answers(r.text), r.text.find("pong") != std::string::npos ? 1 : 0) << r.text;
  }
}

TEST(HttpListenerTest, KeepAlivePipeliningAndRequestCount) {
  Served s(tightLimits());
  int fd = connectTo(s.port);
  ASSERT_GE(fd, 0);
  // Two requests in one write, then a third: all answered in order; the
  // third is the last the connection serves (maxRequestsPerConnection).
  ASSERT_TRUE(sendAll(fd, std::string(kPing) + kPing));
  Received first = readFor(fd, milliseconds(3000), 2 * 60);
  ASSERT_TRUE(sendAll(fd, kPing));
  Received rest = readFor(fd, milliseconds(3000));
  ::close(fd);
  const std::string all = first.text + rest.text;
  EXPECT_EQ(answers(all), 3) << all;
  EXPECT_THAT(rest.text, HasSubstr("Connection: close"));
  EXPECT_TRUE(rest.closed);
}

TEST(HttpListenerTest, FullTableEvictsTheOldestSilentConnection) {
  HttpLimits l = tightLimits();
  l.maxConnections = 4;
  l.idleTimeout = milliseconds(30000);
  Served s(l);
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(connectTo(s.port));
    ASSERT_GE(silent.back(), 0);
    std::this_thread::sleep_for(milliseconds(20));  // a clear age order
  }
  EXPECT_TRUE(ping(s.port, milliseconds(2000)).has_value());
  // The oldest made room; the newest is still open.
  EXPECT_TRUE(readFor(silent.front(), milliseconds(2000)).closed);
  EXPECT_FALSE(readFor(silent.back(), milliseconds(100)).closed);
  for (int fd : silent) ::close(fd);
}

TEST(HttpListenerTest, BodyReadStaysWithinTheRequestDeadline) {
  HttpLimits l = tightLimits();
  Served s(l);
  int fd = connectTo(s.port);
  ASSERT_GE(fd, 0);
  // The handler reads a body that never fully arrives.
  ASSERT_TRUE(sendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  const auto start = Clock::now();
  Received r = readFor(fd, milliseconds(5000));
  EXPECT_TRUE(r.closed);
  EXPECT_LT(Clock::now() - start, milliseconds(4000));
  ::close(fd);
  // A whole body is echoed.
  fd = connectTo(s.port);
  ASSERT_TRUE(sendAll(
      fd, "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"));
  r = readFor(fd, milliseconds(3000));
  ::close(fd);
  EXPECT_THAT(r.text, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(r.text, HasSubstr("\r\n\r\nhello"));
}

TEST(HttpListenerTest, StopEndsServeWhileAThreadWaitsForABody) {
  HttpLimits l = tightLimits();
  l.requestTimeout = milliseconds(60000);
  auto s = std::make_unique<Served>(l);
  int fd = connectTo(s->port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  int silent = connectTo(s->port);
  std::this_thread::sleep_for(milliseconds(200));  // the body read has begun
  const auto start = Clock::now();
  s->Finish();
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
  EXPECT_EQ(s->served.message(), kServerClosed);
  EXPECT_TRUE(readFor(fd, milliseconds(2000)).closed);
  EXPECT_TRUE(readFor(silent, milliseconds(2000)).closed);
  ::close(fd);
  ::close(silent);
}

TEST(HttpListenerTest, SlowHandlerStillHasTheWholeWriteTimeoutForItsAnswer) {
  // The handler takes twice the write timeout, then answers more than the
  // socket buffers hold: the writes must wait for the reader, within a
  // deadline that starts at the first of them.
  HttpLimits l = tightLimits();
  l.writeTimeout = milliseconds(1000);
  const std::string body(16 * 1024 * 1024, 'p');
  Served s(l, [&body](httplib::Server& srv) {
    srv.Get("/slow", [&body](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(milliseconds(2000));
      res.set_content(body, "application/octet-stream");
    });
  });
  int fd = connectTo(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  Received r = readFor(fd, milliseconds(10000));
  ::close(fd);
  EXPECT_TRUE(r.closed);
  ASSERT_THAT(r.text, StartsWith("HTTP/1.1 200 OK"));
  const auto headEnd = r.text.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(r.text.size() - headEnd - 4, body.size());
}

}  // namespace
}  // namespace vf::router
