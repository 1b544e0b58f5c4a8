#include "vidforge/router/profiling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gperftools/profiler.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vidforge/metrics/output_metrics.h"

namespace vf::router {
namespace {

TEST(ProfilingTest, VarsPageServesProcessFigures) {
  auto server = NewProfilingServer();
  auto port = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.status();
  std::thread serving([&] { (void)server->Serve(); });

  httplib::Client client("127.0.0.1", *port);
  auto res = client.Get("/debug/vars");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto vars = nlohmann::json::parse(res->body);
  EXPECT_EQ(vars["pid"].get<int64_t>(), ::getpid());
  EXPECT_THAT(vars["cmdline"][0].get<std::string>(), ::testing::HasSubstr("router_test"));
  EXPECT_GT(vars["rss_bytes"].get<int64_t>(), 0);
  EXPECT_GE(vars["threads"].get<int64_t>(), 2);  // this one and the server's
  EXPECT_GE(vars["open_fds"].get<int64_t>(), 3);
  EXPECT_GE(vars["uptime_seconds"].get<double>(), 0.0);
  EXPECT_GE(vars["cpu_user_seconds"].get<double>() + vars["cpu_system_seconds"].get<double>(), 0.0);

  auto index = client.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_THAT(index->body, ::testing::HasSubstr("/debug/vars"));
  auto missing = client.Get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  server->Stop();
  serving.join();
}

// The live view of the outputs is an admin page.
TEST(ProfilingTest, OutputsListTheLiveOutputsAsJson) {
  auto server = NewProfilingServer();
  auto port = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.status();
  std::thread serving([&] { (void)server->Serve(); });
  auto Send = [&](const std::string& method, const std::string& path) {
    httplib::Client client("127.0.0.1", *port);
    httplib::Request req;
    req.method = method;
    req.path = path;
    return client.send(req);
  };

  auto& outputs = metrics::Outputs();
  const auto empty = Send("GET", "/outputs");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "{\"outputs\":[]}\n");
  EXPECT_EQ(empty->get_header_value("Content-Type"), "application/json");

  // An id that is not UTF-8 is answered with a replacement, never a 500.
  auto c = outputs.NewCounters(
      "out-\xff", "ev-r", metrics::OutputCounters::Clock::now() - std::chrono::seconds(2),
      {"VP8", "H264", 320, 240, 15, "10.1.1.1:4000", "127.0.0.1:5000", 0, 0.25});
  c->inputPackets += 9;
  c->workerStarts += 2;
  outputs.Add(c);
  const auto listed = Send("GET", "/outputs?pretty");
  outputs.Remove(c.get());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  auto j = nlohmann::json::parse(listed->body);
  ASSERT_EQ(j["outputs"].size(), 1u) << listed->body;
  const auto& row = j["outputs"][0];
  EXPECT_EQ(row["id"], "out-\xef\xbf\xbd");
  EXPECT_EQ(row["event"], "ev-r");
  EXPECT_EQ(row["in_codec"], "VP8");
  EXPECT_EQ(row["out_codec"], "H264");
  EXPECT_EQ(row["width"], 320);
  EXPECT_EQ(row["height"], 240);
  EXPECT_EQ(row["frame_rate"], 15);
  EXPECT_EQ(row["input_address"], "10.1.1.1:4000");
  EXPECT_EQ(row["target_address"], "127.0.0.1:5000");
  EXPECT_EQ(row["cpu_cost_cores"], 0.25);
  EXPECT_GE(row["age_seconds"].get<double>(), 2.0);
  EXPECT_EQ(row["input_packets"], 9);
  EXPECT_EQ(row["worker_starts"], 2);
  EXPECT_EQ(row["worker_restarts"], 1);
  EXPECT_EQ(row["worker_pid"], 0);
  EXPECT_TRUE(row["worker_cpu_seconds"].is_null());
  EXPECT_THAT(listed->body, ::testing::HasSubstr("\n  \"outputs\": [\n")) << "pretty asked for";

  auto post = Send("POST", "/outputs");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  auto after = Send("GET", "/outputs");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "{\"outputs\":[]}\n") << "the row leaves with its output";

  server->Stop();
  serving.join();
}

TEST(ProfilingTest, DrainIsAPostThatRunsTheHandlerEachTime) {
  auto server = NewProfilingServer();
  std::atomic<int> drains{0};
  server->OnDrain([&] { ++drains; });
  auto port = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.status();
  std::thread serving([&] { (void)server->Serve(); });

  httplib::Client client("127.0.0.1", *port);
  auto get = client.Get("/drain");  // a page load never drains
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
  EXPECT_EQ(drains.load(), 0);
  for (int i = 1; i <= 2; ++i) {
    auto post = client.Post("/drain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 202);
    EXPECT_THAT(post->body, ::testing::HasSubstr("draining"));
    EXPECT_EQ(drains.load(), i);
  }

  server->Stop();
  serving.join();
}

TEST(ProfilingTest, TakenPortIsAnError) {
  auto first = NewProfilingServer();
  auto port = first->Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  auto second = NewProfilingServer();
  EXPECT_FALSE(second->Start("127.0.0.1:" + std::to_string(*port)).ok());
}

using namespace std::chrono_literals;

// A profiling server on 127.0.0.1 serving from its own thread.
struct ServedProfiling {
  std::unique_ptr<ProfilingServer> server = NewProfilingServer();
  std::thread thread;
  int port = 0;

  ServedProfiling() {
    auto bound = server->Listen("127.0.0.1:0");
    EXPECT_TRUE(bound.ok()) << bound.status();
    port = bound.value_or(0);
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~ServedProfiling() { Finish(); }
  void Finish() {
    server->Stop();
    if (thread.joinable()) thread.join();
  }
  httplib::Result Get(const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(90, 0);
    return client.Get(path);
  }
};

// The profiler's binary format, in machine words: a header of 0, 3 (its
// length), 0 (version), the sampling period in microseconds, 0; then records
// of a count, a depth and that many addresses; then the trailer 0, 1, 0.
struct ParsedProfile {
  bool ok = false;
  uint64_t periodUs = 0;
  uint64_t samples = 0;
};

ParsedProfile parseProfile(const std::string& body) {
  ParsedProfile p;
  const std::size_t n = body.size() / sizeof(uint64_t);
  std::vector<uint64_t> w(n);
  std::memcpy(w.data(), body.data(), n * sizeof(uint64_t));
  if (n < 5 || w[0] != 0 || w[1] != 3 || w[2] != 0 || w[3] == 0 || w[4] != 0) return p;
  p.periodUs = w[3];
  for (std::size_t i = 5; i + 2 < n;) {
    if (w[i] == 0 && w[i + 1] == 1 && w[i + 2] == 0) {
      p.ok = true;
      return p;
    }
    p.samples += w[i];
    i += 2 + w[i + 1];
  }
  return p;
}

// Keeps a CPU busy until destroyed, so that the profile has samples.
struct Spinner {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sink{0};
  std::thread thread{[this] {
    uint64_t x = 1;
    while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1;
    sink = x;
  }};
  ~Spinner() {
    stop = true;
    thread.join();
  }
};

TEST(CpuProfilerTest, SecondsAreWholeNumbersFromOneToSixty) {
  struct Case {
    std::optional<std::string> value;
    std::optional<int64_t> seconds;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {std::nullopt, 30},
      {"1", 1},
      {"60", 60},
      {"7", 7},
      {"0", std::nullopt},
      {"61", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"5s", std::nullopt},
      {" 5", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    auto got = CpuProfiler::ParseSeconds(value);
    if (c.seconds) {
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(got->count(), *c.seconds);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(got.status().message(), "seconds must be a whole number from 1 to 60");
    }
  }
}

TEST(CpuProfilerTest, BadSecondsAreRefusedAtOnceWithTheReason) {
  ServedProfiling s;
  for (const std::string query : {"seconds=0", "seconds=61", "seconds=abc", "seconds="}) {
    SCOPED_TRACE(query);
    const auto start = std::chrono::steady_clock::now();
    auto res = s.Get("/debug/pprof/profile?" + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "seconds must be a whole number from 1 to 60\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // no profile was taken
  }
}

TEST(CpuProfilerTest, OneProfileAtATimeWhileTheOtherPagesStillAnswer) {
  ServedProfiling s;
  ServedProfiling other;  // the profiler is the process's, not the listener's
  Spinner busy;
  auto first =
      std::async(std::launch::async, [&] { return s.Get("/debug/pprof/profile?seconds=2"); });
  std::this_thread::sleep_for(500ms);  // the first profile has begun

  for (ServedProfiling* server : {&s, &other}) {
    auto second = server->Get("/debug/pprof/profile?seconds=1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409);
    EXPECT_EQ(second->body, std::string(kProfileBusy) + "\n");
  }
  // The listener's other request thread serves the other pages meanwhile.
  auto vars = s.Get("/debug/vars");
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->status, 200);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);

  auto res = first.get();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  const ParsedProfile profile = parseProfile(res->body);
  ASSERT_TRUE(profile.ok) << res->body.size() << " bytes";
  EXPECT_GT(profile.periodUs, 0u);
  // Two seconds of a busy thread, at 100 samples a second.
  EXPECT_GT(profile.samples, 20u);

  // The profiler is free again, and its temporary file is gone.
  auto again = other.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  EXPECT_EQ(state.enabled, 0);
}

TEST(CpuProfilerTest, StopEndsARunningProfileAtOnce) {
  ServedProfiling s;
  auto running =
      std::async(std::launch::async, [&] { return s.Get("/debug/pprof/profile?seconds=60"); });
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  s.Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto res = running.get();
  // The answer either made it out before the connection was shut or not.
  if (res) {
    EXPECT_EQ(res->status, 503);
  }
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  EXPECT_EQ(state.enabled, 0);

  // A profiler that was cancelled takes no more profiles.
  CpuProfiler cancelled;
  cancelled.Cancel();
  EXPECT_EQ(cancelled.Take(1s).status().code(), absl::StatusCode::kCancelled);
}

// A client that asks for a long profile and leaves after a second does not
// keep the profiler: its profile ends, and the next client gets one soon
// after instead of a 409 for the rest of the minute.
TEST(CpuProfilerTest, AProfileEndsWhenItsClientLeaves) {
  ServedProfiling s;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request =
      "GET /debug/pprof/profile?seconds=60 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  auto profiling = [] {
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    return state.enabled != 0;
  };
  const auto asked = std::chrono::steady_clock::now();
  while (!profiling() && std::chrono::steady_clock::now() - asked < 10s)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(profiling()) << "the long profile never began";
  std::this_thread::sleep_for(1s);
  ::close(fd);  // the client leaves
  const auto left = std::chrono::steady_clock::now();

  // Within a few checks the profiler is free; the next client's profile
  // runs its second and comes back whole.
  auto next = s.Get("/debug/pprof/profile?seconds=1");
  while (next && next->status == 409 && std::chrono::steady_clock::now() - left < 20s)
    next = s.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200) << next->body;
  EXPECT_TRUE(parseProfile(next->body).ok);
  EXPECT_LT(std::chrono::steady_clock::now() - left, 20s) << "far less than the 59 s left";
  EXPECT_FALSE(profiling());
}

// The profiler asks whether the client has gone while it waits, and ends
// the profile early when it has; a client that stays gets the whole profile.
TEST(CpuProfilerTest, TakeEndsEarlyOnceTheClientIsGone) {
  CpuProfiler profiler;
  std::atomic<int> asked{0};
  const auto start = std::chrono::steady_clock::now();
  auto gone = profiler.Take(60s, [&] { return ++asked >= 3; });
  EXPECT_EQ(gone.status().code(), absl::StatusCode::kAborted);
  EXPECT_EQ(gone.status().message(), kClientLeft);
  EXPECT_EQ(asked.load(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  asked = 0;
  auto stayed = profiler.Take(1s, [&] {
    ++asked;
    return false;
  });
  ASSERT_TRUE(stayed.ok()) << stayed.status();
  EXPECT_TRUE(parseProfile(*stayed).ok);
  EXPECT_GE(asked.load(), 1);
  // Outside a request of a listener there is no client to lose.
  EXPECT_FALSE(ClientGone());
}

TEST(CpuProfilerTest, ALoadTimeProfileAndItsSignalAreUndone) {
  // As the library does at load when CPUPROFILE names a file.
  const std::string file = ::testing::TempDir() + "load_time_profile";
  ASSERT_NE(ProfilerStart(file.c_str()), 0);
  struct Case {
    const char* name;
    const char* variable;
    void (*before)(int);
    void (*after)(int);
  };
  static void (*const handler)(int) = [](int) {};
  const std::vector<Case> cases = {
      {"a handler on the named signal", "12", handler, SIG_DFL},
      {"an ignored signal stays ignored", "12", SIG_IGN, SIG_IGN},
      {"a value that names no signal", "twelve", handler, handler},
      {"a number beyond the signals", "9999", handler, handler},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct sigaction act {};
    act.sa_handler = c.before;
    sigemptyset(&act.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &act, nullptr), 0);
    ASSERT_EQ(::setenv("CPUPROFILESIGNAL", c.variable, 1), 0);
    CpuProfiler::StopLoadTimeProfile();
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, c.after);
  }
  ::unsetenv("CPUPROFILESIGNAL");
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGUSR2, &dfl, nullptr);

  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  EXPECT_EQ(state.enabled, 0);
  std::remove(file.c_str());
}

}  // namespace
}  // namespace vf::router
