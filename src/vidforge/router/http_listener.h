#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "vidforge/router/connection_gate.h"

namespace vf::router {

// The error Serve returns after Stop.
inline constexpr char kServerClosed[] = "http: Server closed";

// An HTTP server with the settings every listener of the service shares:
// SO_REUSEADDR only (a taken port fails to bind), close-on-exec, dual-stack
// "::" for all interfaces, and the bounds of HttpLimits. The library parses
// and routes requests; its accept loop hands every connection to a
// ConnectionGate, so no client, however slow or silent, holds a request
// thread while the next one waits.
//
// Listen binds; Serve runs the accept loop on the calling thread until Stop
// (from any thread) or a failure. Stop may come before, during or after
// Serve; the destructor stops and releases the socket, so the owner only has
// to join the thread that runs Serve before destroying the listener.
class HttpListener {
 public:
  explicit HttpListener(HttpLimits limits = {});
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  httplib::Server& Server() { return server_; }

  // Binds "host:port" (empty host: all interfaces; IPv6 hosts with or
  // without brackets; port 0: any free port). Returns the bound address as
  // text, "[::]:8080" for all interfaces.
  absl::StatusOr<std::string> Listen(const std::string& address);
  int Port() const { return port_; }

  absl::Status Serve();
  void Stop();

  const HttpLimits& Limits() const { return limits_; }

 private:
  // Reaches the listening socket, to release it when Serve never ran, and
  // routes accepted connections to the gate.
  struct Core : httplib::Server {
    void closeSocket();
    void setBacklog(int backlog);
    bool serveOne(httplib::Stream& stream, bool closeConnection, bool& connectionClosed);
    // Called on the accept thread for every accepted socket.
    bool process_and_close_socket(socket_t sock) override;

    std::atomic<ConnectionGate*> gate{nullptr};  // set while Serve runs
  };

  const HttpLimits limits_;
  Core server_;
  int port_ = 0;
  bool bound_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  bool serving_ = false;   // guarded by mu_
};

}  // namespace vf::router
