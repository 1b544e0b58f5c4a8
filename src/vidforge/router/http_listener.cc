#include "vidforge/router/http_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace vf::router {

namespace {

// Waiting connections are the gate's, so a deep accept queue costs little,
// while the library's default of 5 drops the SYN of a health check during a
// burst of connections (a second's retransmission for the client).
constexpr int kListenBacklog = 1024;

// No route of the service takes a body; a refused one is skipped up to this.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// Runs the accept loop's hand-off inline: it only passes the socket on.
class InlineQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

bool ipv6Available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

void HttpListener::Core::closeSocket() {
  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) ::close(sock);
}

void HttpListener::Core::setBacklog(int backlog) {
  socket_t sock = svr_sock_.load();
  if (sock != INVALID_SOCKET) ::listen(sock, backlog);
}

bool HttpListener::Core::serveOne(httplib::Stream& stream, bool closeConnection,
                                  bool& connectionClosed) {
  return process_request(stream, closeConnection, connectionClosed, nullptr);
}

bool HttpListener::Core::process_and_close_socket(socket_t sock) {
  if (ConnectionGate* g = gate.load(); g != nullptr) {
    g->Admit(sock);
  } else {
    ::close(sock);
  }
  return true;
}

HttpListener::HttpListener(HttpLimits limits) : limits_(std::move(limits)) {
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    int domain = 0;
    socklen_t len = sizeof(domain);
    if (::getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
      int no = 0;  // "::" takes IPv4 clients as well
      ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    }
  });
  server_.new_task_queue = [] { return new InlineQueue; };
  server_.set_payload_max_length(kMaxBodyBytes);
  // What the answers' Keep-Alive header announces; the gate enforces it.
  server_.set_keep_alive_max_count(std::max<std::size_t>(1, limits_.maxRequestsPerConnection));
  server_.set_keep_alive_timeout(static_cast<time_t>(
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limits_.idleTimeout).count())));
}

HttpListener::~HttpListener() {
  Stop();
  server_.closeSocket();
}

absl::StatusOr<std::string> HttpListener::Listen(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError(
        fmt::format("listen tcp {}: address {}: missing port in address", address, address));
  }
  std::string host = address.substr(0, colon);
  const std::string portText = address.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    return absl::InvalidArgumentError(
        fmt::format("listen tcp {}: address {}: invalid port", address, portText));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = ipv6Available() ? "::" : "0.0.0.0";

  errno = 0;
  if (port == 0) {
    port = server_.bind_to_any_port(host);
  } else if (!server_.bind_to_port(host, port)) {
    port = -1;
  }
  if (port < 0) {
    const int err = errno;
    return absl::UnavailableError(fmt::format("listen tcp {}: bind: {}", address,
                                              err != 0 ? std::strerror(err) : "cannot listen"));
  }
  server_.setBacklog(kListenBacklog);
  port_ = port;
  bound_ = true;
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

absl::Status HttpListener::Serve() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return absl::CancelledError(kServerClosed);
    if (!bound_) return absl::FailedPreconditionError("http server is not listening");
    serving_ = true;
  }
  {
    ConnectionGate gate(
        limits_, [this](httplib::Stream& strm, bool closeConnection, bool& connectionClosed) {
          return server_.serveOne(strm, closeConnection, connectionClosed);
        });
    gate.Start();
    server_.gate = &gate;
    server_.listen_after_bind();
    server_.gate = nullptr;
    gate.Stop();
  }
  std::lock_guard lock(mu_);
  serving_ = false;
  cv_.notify_all();
  if (stopping_) return absl::CancelledError(kServerClosed);
  return absl::UnavailableError("http server stopped accepting connections");
}

void HttpListener::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  // The library's stop acts only once its accept loop has begun; wait for it
  // when Serve has just been entered.
  while (serving_) {
    if (server_.is_running()) {
      lock.unlock();
      server_.stop();
      lock.lock();
      cv_.wait(lock, [this] { return !serving_; });
      break;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
}

}  // namespace vf::router
