/*
 * Serves the operators' admin pages on an HttpListener with small limits. A pre-routing handler
 * answers 405 to any method other than GET or HEAD on the GET pages, and lets everything else
 * reach the routes. The routes lead to ServeOutputs, to ProcessVars for figures read from
 * /proc/self, to a fixed index, and to CpuProfiler for CPU profiles. A profile passes ClientGone
 * so that it can end early. Stop cancels the profiler before it stops the listener.
 */
#include "vidforge/router/profiling.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "vidforge/router/router.h"

namespace vf::router {

namespace {

using OJson = nlohmann::ordered_json;

// A file that cannot be opened yields an empty string; callers then find no fields and leave their
// members out.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The value of "Key:" in /proc/self/status, kB figures as bytes.
bool statusValue(const std::string& status, std::string_view key, int64_t& out, bool kb) {
  // The colon check after the key keeps "Threads" from matching a longer key with the same prefix.
  // strtoll skips the tab and spaces and stops at " kB", so "VmRSS:\t  1234 kB" gives 1234 * 1024
  // = 1263616.
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      out = std::strtoll(line.c_str() + key.size() + 1, nullptr, 10) * (kb ? 1024 : 1);
      return true;
    }
  }
  return false;
}

// Each descriptor shows up as a numeric name, so only "." and ".." are skipped. An unreadable
// directory returns -1, and ProcessVars then omits open_fds.
int64_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int64_t n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

constexpr char kIndex[] =
    "Admin pages of this process:\n"
    "/outputs\tthe running outputs (JSON; ?pretty indents)\n"
    "/debug/vars\tprocess figures (JSON)\n"
    "/debug/pprof/profile?seconds=N\tCPU profile of the next N seconds (1-60, default 30)\n"
    "POST /drain\tdrain: no new outputs; the service exits when the last one has ended\n";

// The pages answered to GET (and HEAD) only: another method gets 405.
constexpr const char* kGetPaths[] = {"/outputs", "/debug/vars", "/debug/pprof/",
                                     "/debug/pprof/profile"};

// A page for an operator now and then: fewer threads and connections.
HttpLimits profilingLimits() {
  // Two request threads: a running profile holds one, and the other stays free for the other
  // pages.
  HttpLimits limits;
  limits.threads = 2;
  limits.maxConnections = 64;
  return limits;
}

}  // namespace

OJson ProcessVars() {
  OJson vars = OJson::object();
  vars["pid"] = static_cast<int64_t>(::getpid());

  std::string cmdline = readFile("/proc/self/cmdline");
  OJson args = OJson::array();
  // Arguments are NUL-terminated. A trailing NUL ends the loop, because start then equals the
  // size, so "a\0b\0" gives ["a", "b"] with no empty last entry.
  for (std::size_t start = 0; start < cmdline.size();) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  vars["cmdline"] = std::move(args);

  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // /proc/self/stat: fields after the parenthesised command name; utime and
  // stime are fields 14 and 15, starttime 22 (1-based).
  std::string stat = readFile("/proc/self/stat");
  // The command name may itself contain ')' or spaces, so the search starts from the last ')'. The
  // +2 skips ") ". A non-positive ticks value, from a failed sysconf, skips these figures rather
  // than dividing by it.
  if (auto close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    // fields[0] is field 3 (state).
    if (fields.size() > 19) {
      const double utime = std::strtod(fields[11].c_str(), nullptr) / ticks;
      const double stime = std::strtod(fields[12].c_str(), nullptr) / ticks;
      const double start = std::strtod(fields[19].c_str(), nullptr) / ticks;
      // The first number in /proc/uptime is the seconds since boot. The start time is also counted
      // from boot, so their difference is the process's age; it is clamped at 0.
      const double boot = std::strtod(readFile("/proc/uptime").c_str(), nullptr);
      vars["uptime_seconds"] = boot > start ? boot - start : 0.0;
      vars["cpu_user_seconds"] = utime;
      vars["cpu_system_seconds"] = stime;
    }
  }

  const std::string status = readFile("/proc/self/status");
  int64_t v = 0;
  if (statusValue(status, "VmRSS", v, true)) vars["rss_bytes"] = v;
  if (statusValue(status, "VmHWM", v, true)) vars["rss_peak_bytes"] = v;
  if (statusValue(status, "VmSize", v, true)) vars["virtual_bytes"] = v;
  if (statusValue(status, "Threads", v, false)) vars["threads"] = v;
  if (int64_t fds = openDescriptors(); fds >= 0) vars["open_fds"] = fds;
  return vars;
}

ProfilingServer::ProfilingServer() : listener_(profilingLimits()) {
  httplib::Server& srv = listener_.Server();
  // Only the listed paths are refused here. POST /drain passes on to its route, and an unknown
  // path gets the router's 404.
  srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    using httplib::Server;
    if (req.method == "GET" || req.method == "HEAD") return Server::HandlerResponse::Unhandled;
    for (const char* path : kGetPaths) {
      if (req.path == path) {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        return Server::HandlerResponse::Handled;
      }
    }
    return Server::HandlerResponse::Unhandled;
  });
  // One row per live output; their number is bounded by the port range.
  srv.Get("/outputs", ServeOutputs);
  srv.Get("/debug/vars", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ProcessVars().dump(1) + "\n", "application/json; charset=utf-8");
  });
  // The trailing "?" makes the slash optional, so both "/debug/pprof" and "/debug/pprof/" get the
  // index.
  srv.Get("/debug/pprof/?", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/plain; charset=utf-8");
  });
  srv.Get("/debug/pprof/profile", [this](const httplib::Request& req, httplib::Response& res) {
    // The library hands the parameter back by value: keep it alive while
    // it is parsed.
    std::optional<std::string> value;
    if (req.has_param("seconds")) value = req.get_param_value("seconds");
    // No parameter means the profiler's default length; a value outside 1 to 60 whole seconds is
    // refused below with 400.
    auto seconds =
        CpuProfiler::ParseSeconds(value ? std::optional<std::string_view>(*value) : std::nullopt);
    if (!seconds.ok()) {
      res.status = 400;
      res.set_content(std::string(seconds.status().message()) + "\n", "text/plain; charset=utf-8");
      return;
    }
    // A client that leaves ends its profile: the profiler is free again.
    auto profile = cpu_.Take(*seconds, ClientGone);
    if (!profile.ok()) {
      // Unavailable means another profile is running (409). Cancelled comes from Stop and Aborted
      // from a client that left; both get 503.
      switch (profile.status().code()) {
        case absl::StatusCode::kUnavailable:
          res.status = 409;
          break;
        case absl::StatusCode::kCancelled:
        case absl::StatusCode::kAborted:  // nobody reads this answer
          res.status = 503;
          break;
        default:
          res.status = 500;
          break;
      }
      res.set_content(std::string(profile.status().message()) + "\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(*profile, "application/octet-stream");
  });
}

void ProfilingServer::Stop() {
  // First the profile a request thread may be waiting out, so that the
  // listener's stop need not wait for it.
  cpu_.Cancel();
  listener_.Stop();
}

// Each POST calls the handler again; nothing here ensures that only the first drain request runs
// it.
void ProfilingServer::OnDrain(std::function<void()> handler) {
  listener_.Server().Post(
      "/drain", [handler = std::move(handler)](const httplib::Request&, httplib::Response& res) {
        handler();
        res.status = 202;
        res.set_content("draining: no new outputs; the service exits when the last one has ended\n",
                        "text/plain; charset=utf-8");
      });
}

// Returns the bound port, which is useful after asking for port 0, rather than the address text.
absl::StatusOr<int> ProfilingServer::Listen(const std::string& address) {
  auto bound = listener_.Listen(address);
  if (!bound.ok()) return bound.status();
  return listener_.Port();
}

// Serve blocks until Stop or a failure. A bind error returns at once, without serving.
absl::Status ProfilingServer::Start(const std::string& address) {
  auto port = Listen(address);
  if (!port.ok()) return port.status();
  return Serve();
}

std::unique_ptr<ProfilingServer> NewProfilingServer() {
  return std::make_unique<ProfilingServer>();
}

}  // namespace vf::router
