#include "vidforge/pipeworkerhandler/pipeworker_handler.h"

#include "vidforge/pipeworkerhandler/handler_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/workerproto/worker_secret.h"

namespace vf::pipeworkerhandler {
namespace {

using testsupport::Entry;
using testsupport::freePort;

using namespace std::chrono_literals;

const std::string kFakeWorker = VF_BINARY_DIR "/tests/fakes/worker/fake_pipeworker";

// Whether a listener could bind 127.0.0.1:port right now, the way a gRPC
// server binds (SO_REUSEADDR, no SO_REUSEPORT).
bool canListen(int32_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The worker's side of the callback service; `secret` goes in the call's
// metadata unless it is empty.
grpc::Status callBack(int32_t port, const std::string& secret,
                      std::chrono::milliseconds deadline = 5s) {
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = gstreamer::PipeworkerCallback::NewStub(channel);
  grpc::ClientContext ctx;
  if (!secret.empty()) ctx.AddMetadata(workerproto::kWorkerSecretMetadata, secret);
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  ctx.set_wait_for_ready(true);
  gstreamer::RequestKeyFrameResponse resp;
  return stub->RequestKeyFrame(&ctx, gstreamer::RequestKeyFrameRequest(), &resp);
}

struct Fixture : testsupport::HandlerUnderTest {
  explicit Fixture(std::string pipeline, int32_t callbackPort = 0, Timeouts timeouts = {},
                   std::string path = kFakeWorker)
      : HandlerUnderTest(std::move(pipeline), std::move(path), callbackPort, 1500, timeouts) {}
};

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(PipeworkerHandler, StartsTheWorkerWithItsCommandLineAndNothingElse) {
  // A descriptor opened without close-on-exec must not reach the worker.
  int leaky = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky, 3);
  // Of the service's environment only what GStreamer reads reaches the worker.
  ::setenv("VF_HANDLER_TEST_ENV", "inherited", 1);
  ::setenv("GST_VF_HANDLER_TEST", "kept", 1);
  ::setenv("CONSUL_TOKEN", "secret", 1);
  const std::string script =
      "print a ! b name=c;args;fds;stdin;env VF_HANDLER_TEST_ENV;env GST_VF_HANDLER_TEST;"
      "env CONSUL_TOKEN;cwd;env VIDFORGE_WORKER_SECRET";
  for (int32_t callbackPort : {0, freePort()}) {
    SCOPED_TRACE(callbackPort);
    Fixture f(script, callbackPort);
    ASSERT_TRUE(f.handler);
    ASSERT_TRUE(f.handler->Run().ok());
    ASSERT_TRUE(f.handler->Done().WaitFor(10s));
    ASSERT_TRUE(f.sink->WaitForMsg("writer exited, isErrPipe=false"));
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    std::string callbackAddress =
        callbackPort == 0 ? "" : "127.0.0.1:" + std::to_string(callbackPort);
    EXPECT_EQ(f.config.CallbackFromProcessGrpcAddress(), callbackAddress);
    EXPECT_EQ(f.sink->Stdout(),
              "a ! b name=c\n"
              "arg=-port=" +
                  std::to_string(f.config.processPort) + "\n" + "arg=-callbackGrpcAddress=" +
                  callbackAddress + "\n" + "arg=-pipeline=" + script + "\n" +
                  "arg=-pingTimeout=1500\n"
                  "fds=0,1,2\n"
                  "stdin=/dev/null\n"
                  "env=\n"
                  "env=kept\n"
                  "env=\n"
                  "cwd=" +
                  cwd + "\n" +
                  // The secret comes in the environment, never on the command line.
                  "env=" + f.config.secret + "\n");
    EXPECT_EQ(f.config.secret.size(), 64u);
    EXPECT_EQ(f.sink->CountPrefix("start process with command " + script +
                                  ", port=" + std::to_string(f.config.processPort) +
                                  ", callbackGrpcAddress=" + callbackAddress),
              1);
  }
  ::close(leaky);
  ::unsetenv("VF_HANDLER_TEST_ENV");
  ::unsetenv("GST_VF_HANDLER_TEST");
  ::unsetenv("CONSUL_TOKEN");
}

TEST(WorkerEnvironment, KeepsWhatGStreamerAndTheWorkerReadInOrder) {
  const char* env[] = {"CONSUL_TOKEN=secret",
                       "GST_REGISTRY=/var/cache/r.bin",
                       "GRPC_PORT=47100",
                       "HOME=/var/lib/vidforge",
                       "USE_GST_IMAGEFREEZE=true",
                       "GST_=x",
                       "PATH=/usr/bin",
                       "ORC_CODE=backup",
                       "GRPC_TRACE=api",
                       "MK_GW_CLIENT_KEY=/etc/k.pem",
                       "TMPDIR=/tmp",
                       "HOMEX=1",
                       "GST_DEBUG",
                       "LANG=C.UTF-8",
                       nullptr};
  EXPECT_EQ(WorkerEnvironment(env),
            (std::vector<std::string>{"GST_REGISTRY=/var/cache/r.bin", "HOME=/var/lib/vidforge",
                                      "ORC_CODE=backup", "GRPC_TRACE=api", "TMPDIR=/tmp"}));
  const char* none[] = {nullptr};
  EXPECT_TRUE(WorkerEnvironment(none).empty());
}

TEST(PipeworkerHandler, RecordsAnExitOfItsOwn) {
  struct Case {
    std::string script;
    int32_t exitCode;
    std::string waitResult;
  };
  for (const Case& c : std::vector<Case>{{"exit 0", 0, "none"},
                                         {"exit 33", 33, "exit status 33"},
                                         {"exit 1", 1, "exit status 1"},
                                         {"raise 9", -1, "signal 9 (Killed)"},
                                         {"raise 15", -1, "signal 15 (Terminated)"}}) {
    SCOPED_TRACE(c.script);
    Fixture f("sleep 50;" + c.script);
    ASSERT_TRUE(f.handler->Run().ok());
    ASSERT_TRUE(f.handler->Done().WaitFor(10s));
    // Set before Done closed, so the owner reads the final value at once.
    EXPECT_EQ(f.handler->ExitCode(), c.exitCode);
    // The listener hears the end once the exit code is final and the handler
    // has stopped.
    ASSERT_TRUE(f.listener.WaitEnded());
    EXPECT_EQ(f.listener.ExitCodeAtEnd(), c.exitCode);
    EXPECT_TRUE(f.listener.DoneAtEnd());
    // The worker's pid, then 0 once it was reaped, both before the end.
    auto pids = f.listener.PidsAtEnd();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_GT(pids[0], 0);
    EXPECT_EQ(pids[1], 0);
    EXPECT_EQ(f.sink->Count([&](const Entry& e) {
      return e.level == "ERROR" && e.msg == "Gstreamer was down!!! err=" + c.waitResult;
    }),
              1);
    // The clean-up leaves the reaped process alone: no kill, and no line
    // about a kill that found nothing.
    EXPECT_TRUE(f.sink->WaitForMsg("writer exited, isErrPipe=false"));
    EXPECT_TRUE(f.sink->WaitForMsg("writer exited, isErrPipe=true"));
    // Calls after the end fail at once.
    EXPECT_EQ(f.handler->Ping().code(), absl::StatusCode::kCancelled);
    f.handler.reset();
    EXPECT_EQ(f.sink->CountPrefix("error kill process"), 0);
    EXPECT_EQ(f.sink->CountPrefix("Gstreamer was down"), 1);
    EXPECT_EQ(f.listener.Ends(), 1);
  }
}

TEST(PipeworkerHandler, StopKillsTheWorkerWithoutReportingAnExit) {
  Fixture f("print ready;hold");
  ASSERT_TRUE(f.handler->Run().ok());
  ASSERT_TRUE(f.sink->WaitForStdout("ready\n"));
  EXPECT_FALSE(f.handler->Done().IsClosed());
  // The reported pid is the running worker's.
  auto pids = f.listener.Pids();
  ASSERT_EQ(pids.size(), 1u);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::canonical("/proc/" + std::to_string(pids[0]) + "/exe", ec),
            std::filesystem::canonical(f.config.pathToProcess))
      << ec.message();
  f.handler->Stop();
  EXPECT_TRUE(f.handler->Done().IsClosed());
  // The pipes reach end of file only when the worker is gone.
  EXPECT_TRUE(f.sink->WaitForMsg("writer exited, isErrPipe=false"));
  EXPECT_TRUE(f.sink->WaitForMsg("writer exited, isErrPipe=true"));
  f.handler->Stop();
  f.handler.reset();  // joins the waiter, which has seen the end by now
  EXPECT_EQ(f.listener.Pids(), (std::vector<pid_t>{pids[0], 0})) << "0 once reaped";
  EXPECT_EQ(f.sink->CountPrefix("Gstreamer was down"), 0);
  EXPECT_EQ(f.sink->CountPrefix("error kill process"), 0);
  EXPECT_EQ(f.listener.Ends(), 0);
}

TEST(PipeworkerHandler, StopRacingAnExitCleansUpOnce) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    Fixture f("sleep 20;exit 5");
    ASSERT_TRUE(f.handler->Run().ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + round * 2));
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { f.handler->Stop(); });
    for (auto& t : stoppers) t.join();
    EXPECT_TRUE(f.handler->Done().IsClosed());
    int32_t exitCode = f.handler->ExitCode();
    f.handler.reset();
    int down = f.sink->CountPrefix("Gstreamer was down!!! err=");
    int killErrors = f.sink->CountPrefix("error kill process");
    ASSERT_LE(down, 1);
    ASSERT_LE(killErrors, 1);
    // The listener hears exactly the end that was recorded.
    EXPECT_EQ(f.listener.Ends(), down);
    if (down == 1) {
      // The worker's exit came first: recorded, and nothing left to kill.
      EXPECT_EQ(exitCode, 5);
      EXPECT_EQ(killErrors, 0);
    } else {
      // The stop came first (its kill may still find the process already
      // reaped): nothing is recorded.
      EXPECT_EQ(exitCode, 0);
    }
  }
}

TEST(PipeworkerHandler, ExitCodeIsReadableRightAfterDone) {
  // The owner reads ExitCode as soon as it sees Done: it must be final then.
  for (int round = 0; round < 5; ++round) {
    Fixture f("exit 33");
    ASSERT_TRUE(f.handler->Run().ok());
    f.handler->Done().Wait();
    EXPECT_EQ(f.handler->ExitCode(), 33);
  }
}

TEST(PipeworkerHandler, RelaysEachReadAndDropsAFullBuffer) {
  Fixture f(
      "print hello;sleep 300;eprint oops;sleep 300;write 100000;sleep 300;"
      "write 99999;sleep 300;exit 0");
  ASSERT_TRUE(f.handler->Run().ok());
  ASSERT_TRUE(f.handler->Done().WaitFor(20s));
  ASSERT_TRUE(f.sink->WaitForMsg("writer exited, isErrPipe=false"));
  ASSERT_TRUE(f.sink->WaitForMsg("writer exited, isErrPipe=true"));
  EXPECT_EQ(f.sink->Count([](const Entry& e) {
    return e.level == "INFO" && e.msg == "from process: hello\n";
  }),
            1);
  EXPECT_EQ(f.sink->Count([](const Entry& e) {
    return e.level == "WARN" && e.msg == "from process: oops\n";
  }),
            1);
  // The 100000-byte read filled the buffer and was dropped; the 99999-byte
  // one came through whole, in one entry.
  EXPECT_EQ(f.sink->CountPrefix("from process: x"), 1);
  EXPECT_EQ(f.sink->Count(
                [](const Entry& e) { return e.msg == "from process: " + std::string(99999, 'x'); }),
            1);
}

TEST(PipeworkerHandler, WorkerLinesAreLimitedPerKindAcrossRestarts) {
  // The clock stands still: within one interval each kind of line passes once.
  std::atomic<int64_t> nowMs{0};
  auto lines = std::make_shared<logger::KindLimiter>(1s, [&] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load()));
  });
  const std::string script =
      "eprint (pipeworker:41): GStreamer-CRITICAL **: 12:00:01.101: assertion failed;sleep 20;"
      "eprint (pipeworker:41): GStreamer-CRITICAL **: 12:00:01.142: assertion failed;sleep 20;"
      "eprint (pipeworker:41): GStreamer-CRITICAL **: 12:00:01.187: assertion failed;sleep 300;"
      "print serving;eprint other trouble;exit 0";
  auto critical = [](const Entry& e) {
    return e.level == "WARN" && e.msg.find("GStreamer-CRITICAL") != std::string::npos;
  };
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Fixture f(script);
    f.config.logLines = lines;
    f.handler.reset();
    auto h = NewPipeworkerHandler(f.config, f.listener, logger::Logger::Make({f.sink}, -1));
    ASSERT_TRUE(h.ok()) << h.status();
    f.handler = std::move(*h);
    f.listener.handler = f.handler.get();
    ASSERT_TRUE(f.handler->Run().ok());
    ASSERT_TRUE(f.handler->Done().WaitFor(20s));
    ASSERT_TRUE(f.sink->WaitForMsg("writer exited, isErrPipe=false"));
    ASSERT_TRUE(f.sink->WaitForMsg("writer exited, isErrPipe=true"));
    // The first start: one line of each kind. The next start, still within
    // the same second: nothing of the kinds already seen.
    EXPECT_EQ(f.sink->Count(critical), start == 0 ? 1 : 0);
    EXPECT_EQ(f.sink->CountPrefix("from process: serving"), start == 0 ? 1 : 0);
    EXPECT_EQ(f.sink->CountPrefix("from process: other trouble"), start == 0 ? 1 : 0);
  }
  // A second later the kind passes again, with the count of what it stands
  // for: the five lines held back, fewer when some came in one read.
  nowMs = 1000;
  auto held = lines->Admit(WorkerLineKind(
      "(pipeworker:97): GStreamer-CRITICAL **: 13:10:00.001: assertion failed\n", true));
  ASSERT_TRUE(held.has_value());
  EXPECT_GE(*held, 1u);
  EXPECT_LE(*held, 5u);
}

TEST(PipeworkerHandler, LineKindsIgnoreTheNumbersInALine) {
  struct Case {
    std::string a, b;
    bool aErr = true, bErr = true;
    bool same;
  } cases[] = {
      {"[udpsrc0] QOS - dropped 12 at 0:00:01.5\n", "[udpsrc1] QOS - dropped 7 at 0:00:09.25\n",
       true, true, true},
      {R"({"level":"info","ts":"Dec 17 12:00:01.101","caller":"gstreamer.cc:120","msg":"a"})",
       R"({"level":"info","ts":"Dec 17 12:09:41.007","caller":"gstreamer.cc:377","msg":"a"})",
       false, false, true},
      {"late packet 1\nsecond line", "late packet 2\nanother second line", true, true, true},
      {"late packet 1", "early packet 1", true, true, false},
      {"late packet 1", "late packet 1", true, false, false},  // the stream counts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkerLineKind(c.a, c.aErr) == WorkerLineKind(c.b, c.bErr), c.same)
        << c.a << " | " << c.b;
  }
  EXPECT_EQ(WorkerLineKind(std::string(100000, 'x'), false).size(), 256u);
}

TEST(PipeworkerHandler, MissingExecutableStopsTheHandler) {
  int32_t callbackPort = freePort();
  Fixture f("hold", callbackPort, {}, "/nonexistent/pipeworker");
  absl::Status st = f.handler->Run();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("No such file or directory"), std::string::npos) << st;
  EXPECT_TRUE(f.handler->Done().IsClosed());
  EXPECT_EQ(f.handler->ExitCode(), 0);
  EXPECT_EQ(f.sink->Count([&](const Entry& e) {
    return e.level == "ERROR" && e.msg == "Error start process: " + std::string(st.message());
  }),
            1);
  EXPECT_TRUE(canListen(callbackPort));
  f.handler.reset();
  EXPECT_EQ(f.sink->CountPrefix("Gstreamer was down"), 0);
  // A worker that never started did not end: Run's error says it all.
  EXPECT_EQ(f.listener.Ends(), 0);
}

TEST(PipeworkerHandler, CallbackHandsATokenToTheOwnerOrFails) {
  int32_t port = freePort();
  Fixture f("hold", port, Timeouts{.call = 3s, .callbackOffer = 200ms});
  ASSERT_TRUE(f.handler->Run().ok());
  ASSERT_TRUE(f.sink->WaitForMsg("Start serve at " + std::to_string(port)));

  std::thread owner([&] { EXPECT_TRUE(f.listener.KeyFrames.TakeFor(5s).has_value()); });
  EXPECT_TRUE(callBack(port, f.config.secret).ok());
  owner.join();

  grpc::Status untaken = callBack(port, f.config.secret);
  EXPECT_EQ(untaken.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(untaken.error_message(), "no callback listeners");
  // The withdrawn offer is not seen by a late taker.
  EXPECT_FALSE(f.listener.KeyFrames.TryTake().has_value());
}

// A local process that is not the output's worker cannot pass key-frame
// requests to the owner: a call without the output's secret, or with another
// one, is refused before it reaches the listener.
TEST(PipeworkerHandler, CallbackServerServesOnlyCallsWithTheOutputsSecret) {
  int32_t port = freePort();
  Fixture f("hold", port, Timeouts{.call = 3s, .callbackOffer = 2s});
  ASSERT_TRUE(f.handler->Run().ok());
  ASSERT_TRUE(f.sink->WaitForMsg("Start serve at " + std::to_string(port)));

  auto other = NewWorkerSecret();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, f.config.secret);
  std::string flipped = f.config.secret;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  const std::string cases[] = {
      "",                                                     // no secret at all
      *other,                                                 // another output's secret
      flipped,                                                // one digit off
      f.config.secret.substr(0, f.config.secret.size() - 1),  // a prefix
      f.config.secret + "0",                                  // longer
  };
  for (const auto& secret : cases) {
    SCOPED_TRACE(secret);
    grpc::Status st = callBack(port, secret);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << st.error_message();
  }
  EXPECT_EQ(f.listener.Wanted, 0);
  EXPECT_FALSE(f.listener.KeyFrames.TryTake().has_value());

  // The worker's own calls still pass.
  std::thread owner([&] { EXPECT_TRUE(f.listener.KeyFrames.TakeFor(5s).has_value()); });
  EXPECT_TRUE(callBack(port, f.config.secret).ok());
  owner.join();
  EXPECT_EQ(f.listener.Wanted, 1);
}

TEST(PipeworkerHandler, StopFreesTheCallbackPortForTheNextHandler) {
  int32_t port = freePort();
  Timeouts slowOwner{.call = 3s, .callbackOffer = 30s};
  Fixture first("hold", port, slowOwner);
  ASSERT_TRUE(first.handler->Run().ok());
  ASSERT_TRUE(first.sink->WaitForMsg("Start serve at " + std::to_string(port)));
  EXPECT_FALSE(canListen(port));

  // A callback waiting for the owner is cut off by Stop, which does not wait
  // out the offer.
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    EXPECT_FALSE(callBack(port, first.config.secret, 20s).ok());
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  auto begin = std::chrono::steady_clock::now();
  first.handler->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(canListen(port));

  // A restart: the next handler of the output serves the same port at once.
  Fixture second("hold", port);
  ASSERT_TRUE(second.handler->Run().ok());
  ASSERT_TRUE(second.sink->WaitForMsg("Start serve at " + std::to_string(port)));
  EXPECT_EQ(second.sink->CountPrefix("error start grpc callback server!"), 0);
  std::thread owner([&] { EXPECT_TRUE(second.listener.KeyFrames.TakeFor(5s)); });
  EXPECT_TRUE(callBack(port, second.config.secret).ok());
  owner.join();
}

TEST(PipeworkerHandler, CallbackPortInUseIsLoggedAndTheWorkerStillRuns) {
  int32_t port = freePort();
  Fixture first("hold", port);
  ASSERT_TRUE(first.handler->Run().ok());
  ASSERT_TRUE(first.sink->WaitForMsg("Start serve at " + std::to_string(port)));

  Fixture second("print up;hold", port);
  ASSERT_TRUE(second.handler->Run().ok());
  EXPECT_TRUE(second.sink->WaitFor([](const Entry& e) {
    return e.level == "ERROR" && startsWith(e.msg, "error start grpc callback server! err=");
  }));
  EXPECT_TRUE(second.sink->WaitForStdout("up\n"));
  EXPECT_FALSE(second.handler->Done().IsClosed());
}

TEST(PipeworkerHandler, DestructorDoesNotWaitForInheritedPipes) {
  // A descendant of the worker keeps its output pipes open long after the
  // worker is gone; the handler must still come apart promptly.
  Fixture f("orphan 30000;print started;hold");
  ASSERT_TRUE(f.handler->Run().ok());
  ASSERT_TRUE(f.sink->WaitForStdout("started\n"));
  std::string out = f.sink->Stdout();
  auto at = out.find("orphan=");
  ASSERT_NE(at, std::string::npos);
  pid_t orphan = std::stoi(out.substr(at + 7));
  f.handler.reset();
  // Still alive: the destructor did not wait for the pipes to close.
  EXPECT_EQ(::kill(orphan, 0), 0);
  ::kill(orphan, SIGKILL);
  EXPECT_EQ(f.sink->CountPrefix("writer exited"), 2);
}

TEST(PipeworkerHandler, RefusesPortsThatCannotWork) {
  for (auto [processPort, callbackPort] :
       std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {70000, 0}, {-1, 0}, {4000, 65536}}) {
    Config c{.pipeline = "x",
             .pathToProcess = kFakeWorker,
             .callbackFromProcessPort = callbackPort,
             .processPort = processPort,
             .secret = std::string(64, 'a')};
    testsupport::TestListener listener;
    EXPECT_EQ(NewPipeworkerHandler(c, listener, logger::Logger::Discard()).status().code(),
              absl::StatusCode::kInvalidArgument);
  }
}

TEST(PipeworkerHandler, RefusesAMissingOrMalformedSecret) {
  for (const std::string& secret :
       {std::string(), std::string(31, 'a'), std::string(257, 'a'), std::string(32, 'a') + " b",
        std::string(40, 'a') + "\n", std::string(40, 'a') + "\x80"}) {
    SCOPED_TRACE(secret);
    Config c{.pipeline = "x",
             .pathToProcess = kFakeWorker,
             .callbackFromProcessPort = 0,
             .processPort = 4000,
             .secret = secret};
    testsupport::TestListener listener;
    auto h = NewPipeworkerHandler(c, listener, logger::Logger::Discard());
    EXPECT_EQ(h.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(h.status().message(), "the worker's secret is missing or malformed");
  }
}

TEST(NewWorkerSecret, GivesDistinctSecretsOf256RandomBitsInHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto secret = NewWorkerSecret();
    ASSERT_TRUE(secret.ok()) << secret.status();
    EXPECT_EQ(secret->size(), 64u);
    EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos) << *secret;
    EXPECT_TRUE(workerproto::ValidWorkerSecret(*secret));
    seen.insert(*secret);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// An in-process stand-in for the worker's control service; records the
// secret each call carried.
class FakeWorkerService final : public gstreamer::Pipeworker::Service {
 public:
  grpc::Status RequestKeyFrame(grpc::ServerContext* ctx, const gstreamer::RequestKeyFrameRequest*,
                               gstreamer::RequestKeyFrameResponse*) override {
    record(*ctx);
    ++keyFrames;
    return grpc::Status::OK;
  }
  grpc::Status SetBitrate(grpc::ServerContext* ctx, const gstreamer::SetBitrateRequest* req,
                          gstreamer::SetBitrateResponse*) override {
    record(*ctx);
    if (req->bitrate() == 777) {
      // Never answers on its own; ends when the caller gives up.
      ++hanging;
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(5ms);
      return grpc::Status::CANCELLED;
    }
    lastBitrate = req->bitrate();
    return grpc::Status::OK;
  }
  grpc::Status Ping(grpc::ServerContext* ctx, const gstreamer::PingRequest*,
                    gstreamer::PingResponse*) override {
    record(*ctx);
    ++pings;
    if (failPing) return grpc::Status(grpc::StatusCode::UNKNOWN, "error wait ping channel");
    return grpc::Status::OK;
  }
  std::atomic<int> keyFrames{0};
  std::atomic<int> pings{0};
  std::atomic<int> hanging{0};
  std::atomic<int32_t> lastBitrate{0};
  std::atomic<bool> failPing{false};

  // The distinct secrets the calls carried ("" for a call without one).
  std::set<std::string> Secrets() {
    std::lock_guard lock(mu_);
    return secrets_;
  }

 private:
  void record(const grpc::ServerContext& ctx) {
    auto it = ctx.client_metadata().find(workerproto::kWorkerSecretMetadata);
    std::lock_guard lock(mu_);
    secrets_.insert(it == ctx.client_metadata().end()
                        ? std::string()
                        : std::string(it->second.data(), it->second.size()));
  }
  std::mutex mu_;
  std::set<std::string> secrets_;  // guarded by mu_
};

TEST(PipeworkerHandler, CallsTheWorkerControlService) {
  Fixture f("hold", 0, Timeouts{.call = 300ms, .callbackOffer = 3s});
  // Nobody listens on the worker port yet: calls fail, nothing is logged.
  EXPECT_EQ(f.handler->InsertKeyFrame().code(), absl::StatusCode::kUnavailable);

  FakeWorkerService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(f.config.processPort),
                           grpc::InsecureServerCredentials());
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  // The client reconnects by itself once the worker listens.
  absl::Status st;
  for (int i = 0; i < 50; ++i) {
    st = f.handler->Ping();
    if (st.ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(st.ok()) << st;
  EXPECT_EQ(f.sink->CountPrefix("key frame requested"), 0);

  EXPECT_TRUE(f.handler->InsertKeyFrame().ok());
  EXPECT_EQ(service.keyFrames, 1);
  EXPECT_EQ(f.sink->Count([](const Entry& e) {
    return e.level == "INFO" && e.msg == "key frame requested by handler!";
  }),
            1);

  // The bitrate goes out as its low 32 bits, without any unit change.
  for (auto [given, sent] :
       std::vector<std::pair<int64_t, int32_t>>{{1500, 1500},
                                                {0, 0},
                                                {3000000000, -1294967296},
                                                {(int64_t{1} << 32) + 1500, 1500},
                                                {-1, -1}}) {
    SCOPED_TRACE(given);
    service.lastBitrate = 12345;
    EXPECT_TRUE(f.handler->SetBitrate(given).ok());
    EXPECT_EQ(service.lastBitrate, sent);
  }
  EXPECT_EQ(f.sink->CountPrefix("set bitrate requested by handler!"), 5);

  // The worker's error comes back unchanged.
  service.failPing = true;
  st = f.handler->Ping();
  EXPECT_EQ(st.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(st.message(), "error wait ping channel");

  // A worker that does not answer: the call ends at its deadline.
  st = f.handler->SetBitrate(777);
  EXPECT_EQ(st.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(f.sink->CountPrefix("set bitrate requested by handler!"), 5);

  // Every call carried the output's secret.
  EXPECT_EQ(service.Secrets(), std::set<std::string>{f.config.secret});
  // ... and no log line shows it.
  EXPECT_EQ(f.sink->Count(
                [&](const Entry& e) { return e.msg.find(f.config.secret) != std::string::npos; }),
            0);

  server->Shutdown(std::chrono::system_clock::now());
}

TEST(PipeworkerHandler, StopCutsOffACallInFlight) {
  Fixture f("hold", 0, Timeouts{.call = 30s, .callbackOffer = 3s});
  FakeWorkerService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(f.config.processPort),
                           grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  absl::Status st;
  std::thread caller([&] { st = f.handler->SetBitrate(777); });
  for (int i = 0; i < 500 && service.hanging == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(service.hanging, 1);
  f.handler->Stop();
  caller.join();
  EXPECT_EQ(st.code(), absl::StatusCode::kCancelled);
  server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace vf::pipeworkerhandler
