#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vf::router {

// The bounds every HTTP connection of a listener lives within.
struct HttpLimits {
  // Threads that run requests. They take a connection only once its request
  // head has fully arrived, so a slow or silent client never holds one.
  int threads = 8;
  // Open connections at most (further bounded by a quarter of the process's
  // descriptor limit). A new connection beyond it closes the longest-waiting
  // one that has no complete request yet, or is itself closed at once.
  std::size_t maxConnections = 4096;
  // A connection that sends nothing for this long, before its first request
  // or between two, is closed.
  std::chrono::milliseconds idleTimeout{2000};
  // From the first byte of a request to the last byte of its head (and of a
  // body the handler reads): a whole-request deadline, not a per-read one.
  std::chrono::milliseconds requestTimeout{5000};
  // Writing one answer, all of it, from its first byte on (the handler's
  // own time does not count).
  std::chrono::milliseconds writeTimeout{5000};
  // A request head larger than this closes the connection.
  std::size_t maxHeadBytes = 16 * 1024;
  // Requests served on one connection before it is closed.
  std::size_t maxRequestsPerConnection = 5;
};

// Holds the accepted connections of one listener between requests and runs
// their requests on a small pool.
//
// Admit (the listener's accept thread) hands over a socket. One poller thread
// owns every waiting connection: it reads request heads into the
// connection's buffer without blocking, enforces the idle and request
// deadlines and the connection cap, and queues a connection whose head is
// complete for the pool. A pool thread runs `serve` over a stream that gives
// the buffered bytes first and then reads the socket within the request's
// deadline; after the answer, the connection goes back to the poller (bytes
// of a pipelined next request stay in its buffer) or is closed.
//
// Start once, Stop once (from the thread that will destroy the gate): Stop
// closes the waiting connections, wakes the pool threads through a socket
// shutdown, and joins every thread.
class ConnectionGate {
 public:
  // Runs one request on `stream`: the library's request processing.
  using ServeFn =
      std::function<bool(httplib::Stream& stream, bool closeConnection, bool& connectionClosed)>;

  ConnectionGate(HttpLimits limits, ServeFn serve);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  void Start();
  void Stop();

  // Takes ownership of an accepted socket; closes it at once when the gate
  // is stopping or too many sockets wait for the poller.
  void Admit(int fd);

  // The cap in force: maxConnections bounded by the descriptor limit.
  std::size_t ConnectionCap() const { return cap_; }

  struct Connection;

 private:
  using Clock = std::chrono::steady_clock;

  // Inputs of the poller from other threads.
  struct Inbox {
    std::vector<int> admitted;
    std::vector<Connection*> returned;  // back from the pool
  };

  void pollLoop();
  void workLoop();
  void wake();

  void addConnection(int fd, Clock::time_point now);
  void evictOne();
  void readHead(Connection& c, Clock::time_point now);
  void toPool(Connection& c);
  void toWaiting(Connection& c, Clock::time_point now);
  void closeConnection(Connection& c);
  void expire(Clock::time_point now);
  void takeBack(Connection* c, Clock::time_point now);
  void serveOne(Connection& c);
  void giveBack(Connection* c);

  const HttpLimits limits_;
  const ServeFn serve_;
  std::size_t cap_ = 0;

  int epoll_ = -1;
  int wakeFd_ = -1;

  std::mutex inboxMu_;
  Inbox inbox_;  // guarded by inboxMu_

  // Ready connections for the pool.
  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::deque<Connection*> ready_;  // guarded by poolMu_

  std::atomic<bool> stopping_{false};  // the poller closes everything and ends
  bool workersEnd_ = false;            // guarded by poolMu_
  bool inboxClosed_ = false;           // guarded by inboxMu_
  bool started_ = false;
  std::vector<std::jthread> workers_;
  std::jthread poller_;

  // Owned by the poller thread alone.
  struct State;
  std::unique_ptr<State> state_;
};

// Whether the client of the request that the calling thread serves has gone:
// it closed or reset its connection (one that only shut down its sending
// side counts as gone too). For handlers that wait a long time before they
// answer; false on a thread that serves no request of a ConnectionGate.
// Never blocks and consumes nothing.
bool ClientGone();

}  // namespace vf::router
