#pragma once

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"
#include "vidforge/router/cpu_profiler.h"
#include "vidforge/router/http_listener.h"

namespace vf::router {

// The admin listener, for operators only: it has no login, so its address
// is a setting of its own that keeps it on loopback unless told otherwise.
// GET "/outputs" answers the live view of the outputs (ServeOutputs),
// "/debug/vars" a JSON object of process figures read from /proc/self
// (ProcessVars), "/debug/pprof/" a short index of the pages,
// "/debug/pprof/profile?seconds=N" a CPU profile of the next N seconds in
// the pprof format (CpuProfiler: 400 for a bad N, 409 while another profile
// runs), and POST "/drain" (202) starts the drain through the handler given
// to OnDrain (404 without one); another method on a GET page gets 405. Runs
// like Router: Start (or Listen + Serve) on the owner's thread until Stop or
// a failure.
//
// A profile holds one of the listener's two request threads for its
// duration; only one runs at a time, so the other thread stays free for the
// other pages. A profile whose client closes its connection ends within
// CpuProfiler::kClientCheck and frees the profiler for the next one. Stop
// ends a running profile at once (503).
class ProfilingServer {
 public:
  ProfilingServer();

  // The drain request's handler; only before Listen. It runs on a request
  // thread and must not block.
  void OnDrain(std::function<void()> handler);

  absl::Status Start(const std::string& address);
  absl::StatusOr<int> Listen(const std::string& address);
  absl::Status Serve() { return listener_.Serve(); }
  void Stop();

 private:
  CpuProfiler cpu_;
  HttpListener listener_;
};

std::unique_ptr<ProfilingServer> NewProfilingServer();

// pid, command line, uptime, CPU seconds, memory, threads and open
// descriptors of this process; members whose source cannot be read are
// left out.
nlohmann::ordered_json ProcessVars();

}  // namespace vf::router
