/*
 * Serves the service's public HTTP interface on an httplib server owned by the listener. The
 * constructor installs four hooks before the GET routes. The pre-routing hook answers OPTIONS and
 * every method other than GET and HEAD before any route runs. The exception hook turns a throw
 * into a bare 500. The error hook then gives every bodiless error status a JSON {"message": ...}
 * body, and the post-routing hook adds CORS headers. paths_ is filled by AddRoute and read by the
 * pre-routing hook to choose between 405 and 404. Requests run on pool threads and only read
 * fields set before Listen, apart from the atomic draining_ flag.
 */
#include "vidforge/router/router.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "nlohmann/json.hpp"
#include "tools/sys/write_all.h"
#include "tools/version/version.h"
#include "vidforge/metrics/metrics.h"
#include "vidforge/metrics/output_metrics.h"

namespace vf::router {

namespace {

using OJson = nlohmann::ordered_json;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr char kJsonContentType[] = "application/json";
constexpr char kAllowMethods[] = "GET,HEAD,PUT,PATCH,POST,DELETE";
// Bytes of stack text written per caught failure; the trace stops growing once it reaches this
// size and is then cut to it exactly.
constexpr std::size_t kStackLimit = 4096;

void writeStdout(std::string_view text) { (void)sys::WriteAll(1, text); }

// The JSON answer form: compact, or indented by two spaces when the request
// has "pretty"; a line feed after it. Invalid UTF-8 is replaced, not thrown.
std::string jsonText(const httplib::Request& req, const OJson& value) {
  // Only the presence of "pretty" counts, so "?pretty=0" is indented too.
  const int indent = req.has_param("pretty") ? 2 : -1;
  return value.dump(indent, ' ', false, OJson::error_handler_t::replace) + "\n";
}

void answerJson(const httplib::Request& req, httplib::Response& res, int status,
                const OJson& value) {
  res.status = status;
  res.set_content(jsonText(req, value), kJsonContentType);
}

std::string_view statusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      // Statuses not listed fall into two classes: 418 gives "Bad Request", 502 gives "Internal
      // Server Error".
      return status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

// The stack of the calling thread, symbolised, at most kStackLimit bytes.
std::string stackDump() {
  void* frames[64];
  // At most 64 frames, the size of frames.
  int n = ::backtrace(frames, 64);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n && out.size() < kStackLimit; ++i) {
    // backtrace_symbols may fail and return null; each frame is then printed as its raw address.
    out += symbols != nullptr ? symbols[i] : fmt::format("{}", frames[i]);
    out += '\n';
  }
  ::free(symbols);
  // The loop may overshoot: a 4000-byte trace plus a 200-byte line is 4201 bytes, cut back to 4096
  // here.
  if (out.size() > kStackLimit) out.resize(kStackLimit);
  return out;
}

// The live view of one output. Every text in it is bounded: the ids by the
// control API's request limits, the rest by what the service wrote itself.
OJson outputRowJson(const metrics::OutputRow& r) {
  // ordered_json keeps insertion order, so these keys come first in this order and the nullable
  // keys set below follow them.
  OJson row{
      {"id", r.outputID},
      {"event", r.eventID},
      {"in_codec", r.description.inCodec},
      {"out_codec", r.description.outCodec},
      {"width", r.description.width},
      {"height", r.description.height},
      {"frame_rate", r.description.frameRate},
      {"input_address", r.description.inputAddress},
      {"target_address", r.description.targetAddress},
      {"cpu_cost_cores", r.description.cpuCostCores},
      {"age_seconds", r.ageSeconds},
      {"worker_pid", r.workerPid},
      {"worker_restarts", r.workerRestarts},
      {"input_packets", r.inputPackets},
      {"input_bytes", r.inputBytes},
      {"lost_packets", r.lostPackets},
      {"input_undecodable", r.inputUndecodable},
      {"dropped_packets",
       {{"padding_only", r.droppedPaddingOnly},
        {"other_source", r.droppedOtherSource},
        {"rate", r.droppedOverRate},
        {"queue_full", r.droppedQueueFull}}},
      {"nack_resent", r.nackResent},
      {"nack_missed", r.nackMissed},
      {"keyframes_to_encoder", r.keyFramesToEncoder},
      {"keyframes_to_caller", r.keyFramesToCaller},
      {"worker_starts", r.workerStarts},
      {"worker_exits",
       {{"ping_timeout", r.workerExitsPingTimeout},
        {"exit_status", r.workerExitsStatus},
        {"out_of_memory", r.workerExitsOutOfMemory},
        {"signal", r.workerExitsSignal}}},
  };
  // null while no worker runs or /proc had no answer.
  row["worker_cpu_seconds"] = r.workerCpuSeconds ? OJson(*r.workerCpuSeconds) : OJson(nullptr);
  row["worker_rss_bytes"] = r.workerResidentBytes ? OJson(*r.workerResidentBytes) : OJson(nullptr);
  // What the running worker reports it sent; null while none runs or when it
  // did not answer in time.
  row["sent_frames"] = r.sent ? OJson(r.sent->frames) : OJson(nullptr);
  row["sent_packets"] = r.sent ? OJson(r.sent->packets) : OJson(nullptr);
  row["sent_bytes"] = r.sent ? OJson(r.sent->bytes) : OJson(nullptr);
  row["decoded_pictures"] = r.sent ? OJson(r.sent->picturesDecoded) : OJson(nullptr);

  return row;
}

}  // namespace

nlohmann::ordered_json OutputsJson(const std::vector<metrics::OutputRow>& rows) {
  OJson list = OJson::array();
  for (const auto& r : rows) list.push_back(outputRowJson(r));
  return OJson{{"outputs", std::move(list)}};
}

Router::Router(const configs::Config& config, RouterOptions options)
    : serviceNodeID_(config.ServiceNodeID),
      serviceVersion_(config.ServiceVersion),
      options_(std::move(options)) {
  // Handlers and Listen call options_.out unconditionally, so it must be set before install
  // registers them.
  if (!options_.out) options_.out = writeStdout;
  install();
}

void Router::install() {
  httplib::Server& srv = listener_.Server();

  // Recovery: a handler that throws answers 500 through the error handler;
  // the failure goes to the HTTP layer's own output, not the service log.
  srv.set_exception_handler(
      [this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        // Stays as is when the thrown value is not a std::exception, as with "throw 7".
        std::string what = "unknown failure";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        options_.out(fmt::format("[PANIC RECOVER] {} {}\n", what, stackDump()));
        res.status = 500;
        // A handler may have written headers and a body before throwing, as the test route "/boom"
        // does. Clearing the body lets the error handler, which only fills empty bodies, replace
        // it with the JSON 500 answer.
        res.headers.clear();
        res.body.clear();
      });

  // Method dispatch before the body is read: CORS pre-flight, 405 for the
  // known paths and 404 for the others.
  srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Pre-flight gets 204 with no body whatever the path; the CORS headers are only added when an
    // Origin header is present.
    if (req.method == "OPTIONS") {
      res.status = 204;
      if (req.has_header("Origin")) {
        res.set_header("Vary", "Access-Control-Request-Method");
        res.set_header("Vary", "Access-Control-Request-Headers");
        res.set_header("Access-Control-Allow-Methods", kAllowMethods);
        const std::string asked = req.get_header_value("Access-Control-Request-Headers");
        // The asked headers are echoed back unchanged, so any header the client names is allowed.
        if (!asked.empty()) res.set_header("Access-Control-Allow-Headers", asked);
      }
    } else if (req.method != "GET" && req.method != "HEAD") {
      // req.path has no query string, so "DELETE /service-info?pretty" is found here and gets 405.
      if (paths_.contains(req.path)) {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
      } else {
        res.status = 404;
      }
    } else {
      // GET and HEAD go on to the routes registered by AddRoute.
      return HandlerResponse::Unhandled;
    }
    // The library skips the unread body before the next request.
    return HandlerResponse::Handled;
  });

  // Default error answer: {"message": status text}, unless a handler wrote
  // its own body.
  srv.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        // Keeps a body a route wrote itself, such as the text of a /ping 400 or 429, and fills
        // only bodiless errors: 404, 405 and the cleared 500.
        if (!res.body.empty()) return HandlerResponse::Unhandled;
        answerJson(req, res, res.status, OJson{{"message", statusText(res.status)}});
        return HandlerResponse::Handled;
      }));

  // CORS on every answer to a cross-origin request.
  srv.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // Set even without an Origin header, because the answer differs with and without one.
    res.set_header("Vary", "Origin");
    if (req.has_header("Origin")) res.set_header("Access-Control-Allow-Origin", "*");
  });

  AddRoute("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(metrics::ExpositionText(), std::string(metrics::kExpositionContentType));
  });

  AddRoute("/ping", [this](const httplib::Request& req, httplib::Response& res) {
    // Only the first value counts.
    const std::string id = req.get_param_value("service_node_id");
    // The drain is checked first, so the busy check is never called once the instance drains. An
    // id other than this node's never reaches it either.
    if (id == serviceNodeID_ && draining_.load()) {
      answerJson(req, res, 503, OJson("vidforge is draining: it takes no new outputs"));
      return;
    }
    if (id == serviceNodeID_ && busy_) {
      if (std::string why = busy_(); !why.empty()) {
        answerJson(req, res, 429, OJson(why));
        return;
      }
    }
    if (id == serviceNodeID_) {
      res.status = 204;
      // 204 has no body; the Content-Type header is set by hand so every /ping answer carries the
      // same type.
      res.set_header("Content-Type", kJsonContentType);
      return;
    }
    answerJson(req, res, 400,
               OJson("service_node_id is not equal to executed one in this instance"));
  });

  AddRoute("/service-info", [this](const httplib::Request& req, httplib::Response& res) {
    // Built per request from the version text copied at construction.
    OJson info = version::NewServiceInfo(serviceVersion_);
    answerJson(req, res, 200, info);
  });
}

void ServeOutputs(const httplib::Request& req, httplib::Response& res) {
  // Rows are taken at the current time of the counters' clock, which fixes the age of each output.
  answerJson(req, res, 200,
             OutputsJson(metrics::Outputs().Rows(metrics::OutputCounters::Clock::now())));
}

void Router::AddRoute(const std::string& path, httplib::Server::Handler handler) {
  // Recorded so that the pre-routing hook answers 405, not 404, for other methods on this path.
  paths_.insert(path);
  // Literal paths: escape what the library would read as a pattern.
  std::string pattern;
  for (char c : path) {
    // httplib reads route paths as regular expressions; escaping makes "/a.b" match only itself
    // and not "/axb".
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  // The whole path must match, so "/ping/" does not reach "/ping" and gets 404.
  listener_.Server().Get(pattern, std::move(handler));
}

absl::StatusOr<int> Router::Listen(const std::string& address) {
  auto bound = listener_.Listen(address);
  if (!bound.ok()) return bound.status();
  // Written after the bind succeeds, with the address as bound; for ":0" that is the
  // all-interfaces form and the chosen port.
  options_.out(fmt::format("⇨ http server started on {}\n", *bound));
  return listener_.Port();
}

absl::Status Router::Start(const std::string& address) {
  auto port = Listen(address);
  if (!port.ok()) return port.status();
  return Serve();
}

absl::StatusOr<std::unique_ptr<Router>> NewRouter(const logger::Logger& logger,
                                                  const configs::Config& config) {
  return NewRouter(logger, config, RouterOptions{});
}

absl::StatusOr<std::unique_ptr<Router>> NewRouter(const logger::Logger& /*logger*/,
                                                  const configs::Config& config,
                                                  RouterOptions options) {
  if (options.registerMetrics) {
    // Registering a family twice in one process fails, so a second router built with
    // registerMetrics set returns that error. Routers that share a process must turn the flag off.
    if (absl::Status st = metrics::RegisterMetrics(); !st.ok()) return st;
    if (absl::Status st = metrics::RegisterOutputMetrics(); !st.ok()) return st;
  }
  return std::make_unique<Router>(config, std::move(options));
}

}  // namespace vf::router
