/*
 * Runs the router on loopback ports and checks its answers as a client sees them: status, exact
 * body, Content-Type, CORS headers and the text the HTTP layer writes. A single suite-wide router,
 * built with the metric families registered and two extra throwing routes, serves the RouterTest
 * cases. The other tests build their own routers with registerMetrics off, because the families
 * can be registered only once per process. Running wraps a router so that Listen happens on the
 * test thread, which makes the port known at once, while Serve blocks on a thread of its own.
 * Requests go through httplib's client, or through a raw socket when the bytes on one connection
 * matter.
 */
#include "vidforge/router/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "vidforge/metrics/metrics.h"
#include "vidforge/metrics/output_metrics.h"

namespace vf::router {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using ::testing::StartsWith;

constexpr char kNodeID[] = "0b9e5f4c-3c1a-4d5e-9f00-1a2b3c4d5e6f";

// Lines the HTTP layer writes to its standard output.
struct Out {
  // Guards text, because the writer is called from the server's pool threads while the test reads.
  std::mutex mu;
  std::string text;
  std::function<void(std::string_view)> Writer() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      text.append(s);
    };
  }
  std::string Get() {
    std::lock_guard lock(mu);
    return text;
  }
};

configs::Config TestConfig(std::string version) {
  configs::Config c;
  c.ServiceNodeID = kNodeID;
  c.ServiceVersion = std::move(version);
  return c;
}

// A router serving on 127.0.0.1 on its own thread, stopped and joined at
// destruction.
struct Running {
  std::unique_ptr<Router> router;
  std::thread thread;
  absl::Status served;
  int port = 0;

  // Takes ownership; nothing listens until Begin.
  explicit Running(std::unique_ptr<Router> r) : router(std::move(r)) {}
  absl::Status Begin(const std::string& address = "127.0.0.1:0") {
    // Binds on the calling thread, so port is valid as soon as Begin returns and before Serve
    // runs.
    auto p = router->Listen(address);
    if (!p.ok()) return p.status();
    port = *p;
    thread = std::thread([this] { served = router->Serve(); });
    return absl::OkStatus();
  }
  ~Running() {
    // Stop must come before the join, since Serve only returns after it.
    router->Stop();
    if (thread.joinable()) thread.join();
  }
};

class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Heap-allocated and kept in statics because the router lives for the whole suite and its
    // writer points into out_.
    out_ = new Out;
    config_ = new configs::Config(TestConfig("1.4.2"));
    RouterOptions options;
    options.out = out_->Writer();
    // The process-wide metric families are registered here, once.
    auto r = NewRouter(logger::Logger::Discard(), *config_, options);
    ASSERT_TRUE(r.ok()) << r.status();
    (*r)->AddRoute("/boom", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("partial", "text/plain");
      throw std::runtime_error("boom");
    });
    (*r)->AddRoute("/boom-any", [](const httplib::Request&, httplib::Response&) { throw 7; });
    running_ = new Running(std::move(*r));
    ASSERT_TRUE(running_->Begin().ok());
  }
  static void TearDownTestSuite() {
    delete running_;
    delete config_;
    delete out_;
  }

  static httplib::Result Send(const std::string& method, const std::string& path,
                              httplib::Headers headers = {}, std::string body = "") {
    httplib::Client client("127.0.0.1", running_->port);
    // A hand-built request lets the tests send any method, OPTIONS and DELETE included, through
    // one path.
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    req.body = std::move(body);
    // Content-Type is only added when there is a body, so requests without one carry no such
    // header.
    if (!req.body.empty()) req.set_header("Content-Type", "text/plain");
    return client.send(req);
  }

  static Out* out_;
  static configs::Config* config_;
  static Running* running_;
};

Out* RouterTest::out_ = nullptr;
configs::Config* RouterTest::config_ = nullptr;
Running* RouterTest::running_ = nullptr;

struct EndpointCase {
  std::string method;
  std::string path;
  int status;
  // HEAD answers carry the Content-Type of the matching GET but no body bytes.
  std::string body;  // exact body; HEAD answers must have none
  std::string contentType;
};

TEST_F(RouterTest, EndpointsAnswerTable) {
  const std::string ping = std::string("/ping?service_node_id=") + kNodeID;
  const std::string mismatch =
      "\"service_node_id is not equal to executed one in this instance\"\n";
  const std::string info =
      R"({"stand":"prod","version":{"Major":1,"Minor":4,"Patch":2},"rawVersion":"1.4.2"})"
      "\n";
  const std::string infoPretty =
      "{\n  \"stand\": \"prod\",\n  \"version\": {\n    \"Major\": 1,\n    \"Minor\": 4,\n"
      "    \"Patch\": 2\n  },\n  \"rawVersion\": \"1.4.2\"\n}\n";
  const std::string json = "application/json";
  // The id comparison is exact and uses only the first value, so the upper-case id and "x"
  // followed by the real id both get 400. "pretty=0" still indents, and a 204 has no body to
  // indent.
  const std::vector<EndpointCase> cases = {
      {"GET", ping, 204, "", json},
      {"GET", "/ping", 400, mismatch, json},
      {"GET", "/ping?service_node_id=", 400, mismatch, json},
      {"GET", "/ping?service_node_id=0B9E5F4C-3C1A-4D5E-9F00-1A2B3C4D5E6F", 400, mismatch, json},
      {"GET", std::string("/ping?service_node_id=x&service_node_id=") + kNodeID, 400, mismatch,
       json},
      {"GET", ping + "&pretty", 204, "", json},
      {"GET", "/service-info", 200, info, json},
      {"GET", "/service-info?pretty", 200, infoPretty, json},
      {"GET", "/service-info?pretty=0", 200, infoPretty, json},
      {"HEAD", "/service-info", 200, "", json},
      {"HEAD", "/ping", 400, "", json},
      {"GET", "/unknown", 404, "{\"message\":\"Not Found\"}\n", json},
      {"HEAD", "/unknown", 404, "", json},
      {"GET", "/unknown?pretty", 404, "{\n  \"message\": \"Not Found\"\n}\n", json},
      {"POST", "/unknown", 404, "{\"message\":\"Not Found\"}\n", json},
      {"POST", "/ping", 405, "{\"message\":\"Method Not Allowed\"}\n", json},
      {"PUT", "/metrics", 405, "{\"message\":\"Method Not Allowed\"}\n", json},
      {"DELETE", "/service-info?pretty", 405, "{\n  \"message\": \"Method Not Allowed\"\n}\n",
       json},
      {"PATCH", "/ping", 405, "{\"message\":\"Method Not Allowed\"}\n", json},
      {"GET", "/ping/", 404, "{\"message\":\"Not Found\"}\n", json},
      // The operators' pages are on the admin listener only.
      {"GET", "/outputs", 404, "{\"message\":\"Not Found\"}\n", json},
      {"GET", "/outputs?pretty", 404, "{\n  \"message\": \"Not Found\"\n}\n", json},
      {"POST", "/drain", 404, "{\"message\":\"Not Found\"}\n", json},
      {"GET", "/debug/vars", 404, "{\"message\":\"Not Found\"}\n", json},
      {"GET", "/debug/pprof/profile?seconds=1", 404, "{\"message\":\"Not Found\"}\n", json},
  };
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = Send(c.method, c.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.contentType);
  }
}

// Reads one response (head and Content-Length body) from a socket.
std::string readResponse(int fd) {
  std::string got;
  char buf[4096];
  while (true) {
    // The head ends at the first blank line; the body length comes from a Content-Length header
    // found before it and is taken as zero when there is none.
    auto head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      std::size_t length = 0;
      auto cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < head) length = std::stoul(got.substr(cl + 16));
      // With the blank line starting at offset 100 and a length of 11, the response is complete at
      // 115 bytes.
      if (got.size() >= head + 4 + length) return got;
    }
    ssize_t n = ::read(fd, buf, sizeof(buf));
    // End of stream, an error or the receive timeout returns whatever has arrived so far.
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

TEST_F(RouterTest, RefusedRequestBodyDoesNotSpillIntoTheNextRequest) {
  // A 405 is answered before the body is read; the next request on the same
  // connection must still be read from its own first byte.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(running_->port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Five seconds, so a read on a server that never answers fails instead of blocking the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const std::string post =
      "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world";
  ASSERT_EQ(::write(fd, post.data(), post.size()), static_cast<ssize_t>(post.size()));
  EXPECT_THAT(readResponse(fd), StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
  const std::string get = "GET /service-info HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  std::string second = readResponse(fd);
  ::close(fd);
  EXPECT_THAT(second, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(second, HasSubstr(R"("rawVersion":"1.4.2")"));
}

TEST_F(RouterTest, CorsHeadersOnEveryAnswerAndPreflight) {
  const httplib::Headers origin = {{"Origin", "https://app.example"}};
  // "/boom" shows that even a recovered 500 passes through the post-routing hook.
  for (const std::string path : {"/service-info", "/ping", "/unknown", "/metrics", "/boom"}) {
    SCOPED_TRACE(path);
    auto res = Send("GET", path, origin);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res->get_header_value("Vary"), "Origin");
    // Every origin is allowed, but credentials are never.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials"));
  }
  auto plain = Send("GET", "/service-info");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Access-Control-Allow-Origin"));

  auto pre = Send("OPTIONS", "/service-info",
                  {{"Origin", "https://app.example"},
                   {"Access-Control-Request-Method", "GET"},
                   {"Access-Control-Request-Headers", "X-Trace, Content-Type"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->body, "");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"),
            "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "X-Trace, Content-Type");
  EXPECT_FALSE(pre->has_header("Access-Control-Max-Age"));

  auto bare = Send("OPTIONS", "/ping", {{"Origin", "https://app.example"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 204);
  // Without Access-Control-Request-Headers there is nothing to echo back.
  EXPECT_FALSE(bare->has_header("Access-Control-Allow-Headers"));
}

TEST_F(RouterTest, ThrowingHandlerAnswers500AndServerKeepsServing) {
  // "/boom?pretty" shows the recovered 500 follows the same pretty rule as other JSON answers.
  for (const std::string path : {"/boom", "/boom-any", "/boom?pretty"}) {
    SCOPED_TRACE(path);
    auto res = Send("GET", path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const bool pretty = path.find("pretty") != std::string::npos;
    EXPECT_EQ(res->body, pretty ? "{\n  \"message\": \"Internal Server Error\"\n}\n"
                                : "{\"message\":\"Internal Server Error\"}\n");
  }
  // The space follows the exception's message because the stack trace comes after it.
  EXPECT_THAT(out_->Get(), HasSubstr("[PANIC RECOVER] boom "));
  EXPECT_THAT(out_->Get(), HasSubstr("[PANIC RECOVER] unknown failure "));
  auto after = Send("GET", std::string("/ping?service_node_id=") + kNodeID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 204);
}

TEST_F(RouterTest, MetricsShowFamiliesOnceTheyHaveSeries) {
  // A time of 3 falls in the bucket with bound 5, checked below.
  metrics::SetRequestTime("/vidforge.Vidforge/AddVideoOutput", 3);
  metrics::IncUserInEvent("event-1", "org");
  auto res = Send("GET", "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), metrics::kExpositionContentType);
  EXPECT_THAT(res->body, HasSubstr("# TYPE vidforge_request_processing_time_ms histogram"));
  EXPECT_THAT(
      res->body,
      HasSubstr(
          R"(vidforge_request_processing_time_ms_bucket{request="/vidforge.Vidforge/AddVideoOutput",le="5"} 1)"));
  EXPECT_THAT(res->body,
              HasSubstr(R"(vidforge_events_count{event_id="event-1",organization="org"} 1)"));
  auto head = Send("HEAD", "/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD reaches the same route but gets no body.
  EXPECT_EQ(head->body, "");
}

TEST(RouterPingTest, DrainThenBusyThenNoContent) {
  const configs::Config config = TestConfig("1.4.2");
  RouterOptions options;
  options.registerMetrics = false;
  options.out = [](std::string_view) {};
  auto r = NewRouter(logger::Logger::Discard(), config, options);
  ASSERT_TRUE(r.ok()) << r.status();
  std::mutex mu;
  // why and asked are read by the busy check on pool threads, so the test reaches them under mu.
  std::string why;  // guarded by mu
  int asked = 0;    // guarded by mu
  (*r)->SetBusyCheck([&] {
    std::lock_guard lock(mu);
    ++asked;
    return why;
  });
  // Kept before the move so SetDraining can be called after Running owns the router.
  Router* router = r->get();
  Running running(std::move(*r));
  ASSERT_TRUE(running.Begin().ok());
  const std::string ping = std::string("/ping?service_node_id=") + kNodeID;

  struct Case {
    const char* name;
    bool drain;  // once set it stays, so the draining cases come last
    std::string busy;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"takes work", false, "", ping, 204, ""},
      {"busy", false, "near its capacity", ping, 429, "\"near its capacity\"\n"},
      {"busy, pretty", false, "short of CPU", ping + "&pretty", 429, "\"short of CPU\"\n"},
      {"busy but another node's id", false, "near its capacity", "/ping", 400,
       "\"service_node_id is not equal to executed one in this instance\"\n"},
      {"takes work again", false, "", ping, 204, ""},
      {"draining wins over busy", true, "near its capacity", ping, 503,
       "\"vidforge is draining: it takes no new outputs\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      why = c.busy;
    }
    if (c.drain) router->SetDraining();
    httplib::Client client("127.0.0.1", running.port);
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
  std::lock_guard lock(mu);
  // Asked in cases 1, 2, 3 and 5; case 4 has another id and case 6 drains.
  EXPECT_EQ(asked, 4) << "asked only for the instance's own id and not while draining";
}

TEST_F(RouterTest, StartLineNamesTheBoundAddress) {
  EXPECT_THAT(
      out_->Get(),
      HasSubstr("⇨ http server started on 127.0.0.1:" + std::to_string(running_->port) + "\n"));
}

TEST_F(RouterTest, SecondRouterFailsOnDuplicateMetricFamilies) {
  auto again = NewRouter(logger::Logger::Discard(), *config_);
  EXPECT_FALSE(again.ok());
}

TEST(RouterListenTest, AllInterfacesTakenPortAndStop) {
  Out out;
  RouterOptions options;
  options.out = out.Writer();
  options.registerMetrics = false;
  configs::Config config = TestConfig("release-dev");
  Running all(std::make_unique<Router>(config, options));
  // ":0" binds every interface on a free port, and the start line shows the bound address as
  // "[::]".
  ASSERT_TRUE(all.Begin(":0").ok());
  EXPECT_EQ(out.Get(), "⇨ http server started on [::]:" + std::to_string(all.port) + "\n");

  // Reached over IPv4 loopback although bound to "::".
  httplib::Client client("127.0.0.1", all.port);
  auto res = client.Get("/service-info");
  ASSERT_TRUE(res);
  EXPECT_EQ(
      res->body,
      R"({"stand":"dev","version":{"Major":0,"Minor":0,"Patch":0},"rawVersion":"release-dev"})"
      "\n");

  // A taken port is an error, not a second listener.
  Router second(config, options);
  absl::Status st = second.Start("127.0.0.1:" + std::to_string(all.port));
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(std::string(st.message()), HasSubstr("Address already in use"));

  // A missing host, a named port and a port above 65535 all fail in Listen before anything is
  // served.
  for (std::string bad : {"8080", "127.0.0.1:http", "127.0.0.1:70000"}) {
    Router r(config, options);
    EXPECT_FALSE(r.Listen(bad).ok()) << bad;
  }

  all.router->Stop();
  all.thread.join();
  // A Serve ended by Stop returns kServerClosed as its message, not an OK status.
  EXPECT_EQ(all.served.message(), kServerClosed);
}

TEST(RouterListenTest, StopBeforeServeAndUnservedSocketIsReleased) {
  RouterOptions options;
  options.out = [](std::string_view) {};
  options.registerMetrics = false;
  configs::Config config = TestConfig("1.0.0");
  int port = 0;
  {
    Router r(config, options);
    auto p = r.Listen("127.0.0.1:0");
    ASSERT_TRUE(p.ok());
    port = *p;
    r.Stop();
    // A Stop before Serve is kept: Serve returns at once with the closed message instead of
    // blocking.
    EXPECT_EQ(r.Serve().message(), kServerClosed);
  }
  Router again(config, options);
  // Binding the same port again works, so the router that was never served released its socket
  // when it was destroyed.
  EXPECT_TRUE(again.Listen("127.0.0.1:" + std::to_string(port)).ok());
}

}  // namespace
}  // namespace vf::router
