#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "configs/config.h"
#include "nlohmann/json.hpp"
#include "tools/logger/logger.h"
#include "vidforge/router/http_listener.h"

namespace vf::metrics {
struct OutputRow;
}  // namespace vf::metrics

namespace vf::router {

struct RouterOptions {
  // Standard output of the HTTP layer: the start line and the caught
  // failures of handlers. Standard output when not set.
  std::function<void(std::string_view)> out;
  // Register the metric families in the process registry (once per process).
  bool registerMetrics = true;
};

// The service's public HTTP interface, for Consul and Prometheus: GET "/ping"
// (the Consul health check; 503 once the instance drains, else 429 while the
// busy check names a reason), "/metrics" (Prometheus scrape) and
// "/service-info". The operators' pages ("/outputs", the drain, the process
// figures and profiles) are on the admin listener (ProfilingServer) only. Every JSON answer, the
// 404/405/500 ones included, is indented when the request has a "pretty"
// query parameter. A handler that throws is contained to its request (500);
// CORS allows every origin.
//
// Requests run on the HTTP library's pool threads; the handlers read only
// the node id and version text copied from the configuration at build time.
// Start (or Listen + Serve) runs on the owner's listener thread and returns
// only with an error; Stop ends it from any thread.
class Router {
 public:
  Router(const configs::Config& config, RouterOptions options);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Binds host:port, writes "⇨ http server started on <bound address>" and
  // serves until Stop or a failure, whose error it returns.
  absl::Status Start(const std::string& address);

  // The two halves of Start: bind and write the start line (returns the
  // bound port), then serve.
  absl::StatusOr<int> Listen(const std::string& address);
  absl::Status Serve() { return listener_.Serve(); }
  void Stop() { listener_.Stop(); }

  // From the start of a drain: "/ping" answers 503 so that Consul takes the
  // instance out. Any thread.
  void SetDraining() { draining_.store(true); }

  // "/ping" asks `busy` on every check: a non-empty answer (why the
  // instance takes no more work now) makes it 429 with that text, unless
  // the instance drains (503). Called on the HTTP pool threads. Only before
  // Listen.
  void SetBusyCheck(std::function<std::string()> busy) { busy_ = std::move(busy); }

  // Adds one more GET route; only before Listen.
  void AddRoute(const std::string& path, httplib::Server::Handler handler);

 private:
  void install();

  const std::string serviceNodeID_;
  const std::string serviceVersion_;
  RouterOptions options_;
  std::set<std::string> paths_;  // fixed once serving
  std::atomic<bool> draining_{false};
  std::function<std::string()> busy_;  // fixed once serving; null: never busy
  HttpListener listener_;
};

// The answer of "/outputs": {"outputs": [row, ...]}, one row per output
// with its id, event, codecs, size, rate, addresses, age, worker and counters.
nlohmann::ordered_json OutputsJson(const std::vector<metrics::OutputRow>& rows);

// GET "/outputs" of the admin listener: OutputsJson of the outputs running
// now, indented when the request has a "pretty" query parameter.
void ServeOutputs(const httplib::Request& req, httplib::Response& res);

// Builds the HTTP server object: recovery, the metric families (failing when
// they are already registered), the three routes and CORS. The logger is not
// used by the router.
absl::StatusOr<std::unique_ptr<Router>> NewRouter(const logger::Logger& logger,
                                                  const configs::Config& config);
absl::StatusOr<std::unique_ptr<Router>> NewRouter(const logger::Logger& logger,
                                                  const configs::Config& config,
                                                  RouterOptions options);

}  // namespace vf::router
