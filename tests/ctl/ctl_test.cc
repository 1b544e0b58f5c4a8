// vidforgectl against an in-process control API server on 127.0.0.1: each
// command must put the right fields on the wire, bad command lines must be
// refused before any call, and failed calls must surface their status.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configs/gstconfig.h"
#include "ctl.h"
#include "fakes/mediacontroller/test_pki.h"
#include "tools/sys/child_process.h"
#include "tools/sys/unique_fd.h"
#include "vidforge/vidforge.grpc.pb.h"

namespace vf::vidforgectl {
namespace {

using namespace std::chrono_literals;

// Records every request; answers with the status set for the request's id,
// OK otherwise.
class FakeVidforge final : public vidforge::Vidforge::Service {
 public:
  // Echoes the request's id and reports replyIP:replyPort as the input address even when a failure
  // is set for the id, so a client that printed the reply on error would fail the add failure
  // test.
  grpc::Status AddVideoOutput(grpc::ServerContext*, const vidforge::AddVideoOutputRequest* req,
                              vidforge::AddVideoOutputResponse* resp) override {
    // Handlers run on gRPC server threads; this lock serializes them with Calls and LiveCalls,
    // which the SIGTERM test polls from its own thread while the program calls in.
    std::lock_guard lock(mu_);
    // The request is copied so the test can inspect it after the handler returns.
    adds.push_back(*req);
    resp->set_id(req->id());
    resp->mutable_inputaddress()->set_ip(replyIP);
    resp->mutable_inputaddress()->set_port(replyPort);
    return statusFor(req->id());
  }
  grpc::Status RemoveOutput(grpc::ServerContext*, const vidforge::RemoveOutputRequest* req,
                            vidforge::RemoveOutputResponse*) override {
    std::lock_guard lock(mu_);
    removes.push_back(*req);
    return statusFor(req->id());
  }
  grpc::Status SetOutputLive(grpc::ServerContext*, const vidforge::SetOutputLiveRequest* req,
                             vidforge::SetOutputLiveResponse*) override {
    std::lock_guard lock(mu_);
    lives.push_back(*req);
    // The hook runs under mu_ after the push, so liveCalls counts this call. It runs before
    // statusFor, so a failure it sets or erases decides this very reply. It must not call Calls or
    // LiveCalls, which would lock the same non-recursive mutex.
    if (onLive) onLive(req->id(), lives.size());
    return statusFor(req->id());
  }
  grpc::Status RequestKeyFrame(grpc::ServerContext*, const vidforge::RequestKeyFrameRequest* req,
                               vidforge::RequestKeyFrameResponse*) override {
    std::lock_guard lock(mu_);
    keyframes.push_back(*req);
    return statusFor(req->id());
  }
  grpc::Status SetBitrate(grpc::ServerContext*, const vidforge::SetBitrateRequest* req,
                          google::protobuf::Empty*) override {
    std::lock_guard lock(mu_);
    bitrates.push_back(*req);
    // SetBitrate carries its id in outputid, so failures are looked up by that field here.
    return statusFor(req->outputid());
  }
  grpc::Status RequestNack(grpc::ServerContext*, const vidforge::RequestNackRequest* req,
                           google::protobuf::Empty*) override {
    std::lock_guard lock(mu_);
    nacks.push_back(*req);
    return statusFor(req->id());
  }

  // Sum over every recorded kind of request; the bad-line tests expect zero to show that nothing
  // reached the wire.
  size_t Calls() {
    std::lock_guard lock(mu_);
    return adds.size() + removes.size() + lives.size() + keyframes.size() + bitrates.size() +
           nacks.size();
  }
  // Locked read, used by the program test while calls are still arriving.
  size_t LiveCalls() {
    std::lock_guard lock(mu_);
    return lives.size();
  }

  // Set before the calls; read after them.
  std::map<std::string, grpc::Status> failures;
  // Called by SetOutputLive with the id and the number of live requests so far, this one included.
  std::function<void(const std::string& id, size_t liveCalls)> onLive;
  // Address put in every AddVideoOutput reply; tests change it before running the client.
  std::string replyIP = "127.0.0.1";
  int replyPort = 47210;
  std::vector<vidforge::AddVideoOutputRequest> adds;
  std::vector<vidforge::RemoveOutputRequest> removes;
  std::vector<vidforge::SetOutputLiveRequest> lives;
  std::vector<vidforge::RequestKeyFrameRequest> keyframes;
  std::vector<vidforge::SetBitrateRequest> bitrates;
  std::vector<vidforge::RequestNackRequest> nacks;

 private:
  // Reads failures without taking mu_ itself, because every caller already holds it; an id with no
  // entry gets OK.
  grpc::Status statusFor(const std::string& id) {
    auto it = failures.find(id);
    return it == failures.end() ? grpc::Status::OK : it->second;
  }
  std::mutex mu_;
};

// Exit code together with everything the client wrote to standard output and standard error.
struct Result {
  int code;
  std::string out, err;
};

// Each test gets a fresh fake on a kernel-chosen loopback port, so the recorded requests start
// empty.
class CtlTest : public testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // With port reuse off, no other listener can share the chosen port, so calls reach only this
    // fake.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // Port 0 asks the kernel for a free port; port_ receives it once BuildAndStart succeeds, hence
    // the check that it is positive.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&fake_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // Calls still in flight get two seconds before shutdown cancels them.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }

  // Runs the client against the fake; `waiter` stands in for the pause between
  // rounds of a repeated command.
  Result Run(
      std::vector<std::string> args,
      Waiter waiter = [](std::chrono::milliseconds) { return true; }) {
    // The address goes first, as a global flag ahead of the command name.
    args.insert(args.begin(), "-addr=" + addr_);
    std::ostringstream out, err;
    // Io's clock member is left at its default here; only the fixed-schedule test supplies a fake
    // clock.
    Io io{out, err, std::move(waiter)};
    const int code = vidforgectl::Run(args, io);
    return {code, out.str(), err.str()};
  }

  FakeVidforge fake_;
  int port_ = 0;
  std::string addr_;
  // Declared after fake_, so it is destroyed first and no handler can outlive the service object.
  std::unique_ptr<grpc::Server> server_;
};

// -ssrc=3000000000 exceeds the int32 maximum, so the wire value is 3000000000 − 4294967296 =
// −1294967296, which is what the cast in the check below yields.
TEST_F(CtlTest, AddSendsEveryFieldAndPrintsTheInputAddress) {
  auto r = Run({"add", "-id=out-1", "-event=ev-7", "-in=VP8", "-out=h264hp", "-width=640",
                "-height=360", "-fps=25", "-bitrate=800", "-target=127.0.0.1:40000", "-pt=96",
                "-ssrc=3000000000", "-callback=127.0.0.1:50000"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  // Standard output holds only the reply's input address on one line, so a script can take it as
  // is.
  EXPECT_EQ(r.out, "127.0.0.1:47210\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(fake_.adds.size(), 1u);
  const auto& req = fake_.adds[0];
  EXPECT_EQ(req.id(), "out-1");
  EXPECT_EQ(req.eventid(), "ev-7");
  EXPECT_EQ(req.incodec(), vidforge::VP8);
  EXPECT_EQ(req.outcodec(), vidforge::H264HP);
  EXPECT_EQ(req.quality().width(), 640);
  EXPECT_EQ(req.quality().height(), 360);
  EXPECT_EQ(req.quality().framerate(), 25);
  EXPECT_EQ(req.quality().bitratekbitsec(), 800);
  EXPECT_EQ(req.targetaddress().ip(), "127.0.0.1");
  EXPECT_EQ(req.targetaddress().port(), 40000);
  EXPECT_EQ(req.outpayload(), 96);
  // The SSRC rides in a signed 32-bit field.
  EXPECT_EQ(req.outssrc(), static_cast<int32_t>(3000000000u));
  ASSERT_TRUE(req.has_callbackaddress());
  EXPECT_EQ(req.callbackaddress().ip(), "127.0.0.1");
  EXPECT_EQ(req.callbackaddress().port(), 50000);
}

// Flags may take their value from the next argument, an empty -event is accepted, codec names
// match regardless of case ("h263p"), and 0 is a valid payload type and SSRC.
TEST_F(CtlTest, AddWithoutCallbackAndWithIPv6Addresses) {
  fake_.replyIP = "::1";
  fake_.replyPort = 47202;
  auto r = Run({"add", "-id",     "o2",          "-event",  "",    "-in",   "h263p", "-out",
                "VP9", "-width",  "320",         "-height", "180", "-fps",  "15",    "-bitrate",
                "300", "-target", "[::1]:41000", "-pt",     "0",   "-ssrc", "0"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  // The reply's bare "::1" is printed in brackets so the port stays separable; the bracketed
  // target, by contrast, is sent without brackets.
  EXPECT_EQ(r.out, "[::1]:47202\n");
  ASSERT_EQ(fake_.adds.size(), 1u);
  const auto& req = fake_.adds[0];
  EXPECT_EQ(req.eventid(), "");
  EXPECT_EQ(req.incodec(), vidforge::H263P);
  EXPECT_EQ(req.outcodec(), vidforge::VP9);
  EXPECT_EQ(req.targetaddress().ip(), "::1");
  EXPECT_EQ(req.targetaddress().port(), 41000);
  // Without -callback, the request carries no callback message at all.
  EXPECT_FALSE(req.has_callbackaddress());
}

// Each positional id becomes its own request, sent in command-line order; -event applies to every
// id of its command and is empty when not given.
TEST_F(CtlTest, IdCommandsSendEveryIdInOrder) {
  ASSERT_EQ(Run({"remove", "-event=e1", "a", "b"}).code, kExitOk);
  ASSERT_EQ(Run({"live", "-event=e2", "c"}).code, kExitOk);
  ASSERT_EQ(Run({"keyframe", "d", "e"}).code, kExitOk);

  ASSERT_EQ(fake_.removes.size(), 2u);
  EXPECT_EQ(fake_.removes[0].id(), "a");
  EXPECT_EQ(fake_.removes[0].eventid(), "e1");
  EXPECT_EQ(fake_.removes[1].id(), "b");
  ASSERT_EQ(fake_.lives.size(), 1u);
  EXPECT_EQ(fake_.lives[0].id(), "c");
  EXPECT_EQ(fake_.lives[0].eventid(), "e2");
  ASSERT_EQ(fake_.keyframes.size(), 2u);
  EXPECT_EQ(fake_.keyframes[0].id(), "d");
  EXPECT_EQ(fake_.keyframes[0].eventid(), "");
  EXPECT_EQ(fake_.keyframes[1].id(), "e");
}

TEST_F(CtlTest, BitrateSendsTheValueUnchanged) {
  // Read as kbit/s, 1500000 would be 1.5 Gbit/s; the client passes the number through without
  // converting units.
  auto r = Run({"bitrate", "-event=e3", "out-9", "1500000"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  ASSERT_EQ(fake_.bitrates.size(), 1u);
  EXPECT_EQ(fake_.bitrates[0].outputid(), "out-9");
  EXPECT_EQ(fake_.bitrates[0].eventid(), "e3");
  EXPECT_EQ(fake_.bitrates[0].bitrate(), 1500000);
}

TEST_F(CtlTest, NackSendsThePairsInOrder) {
  // Each pair is sequence:mask. 0x8001 shows hex masks are accepted, 17 shows the mask defaults to
  // 0, and 65535 is the highest sequence number.
  auto r = Run({"nack", "out-3", "65535:0x8001", "17", "100:3"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  // All pairs travel in a single request.
  ASSERT_EQ(fake_.nacks.size(), 1u);
  const auto& req = fake_.nacks[0];
  EXPECT_EQ(req.id(), "out-3");
  ASSERT_EQ(req.nacks_size(), 3);
  EXPECT_EQ(req.nacks(0).packetid(), 65535u);
  EXPECT_EQ(req.nacks(0).lostpackets(), 0x8001u);
  EXPECT_EQ(req.nacks(1).packetid(), 17u);
  EXPECT_EQ(req.nacks(1).lostpackets(), 0u);
  EXPECT_EQ(req.nacks(2).packetid(), 100u);
  EXPECT_EQ(req.nacks(2).lostpackets(), 3u);
}

// With -every=200 and -count=5, ids a and b give 10 calls and 4 pauses. Round 1 costs nothing, so
// the pause is 200. Round 2's a (call 3) costs 150, so the pause is 50. Round 3's a (call 5) costs
// 350, so the pause is 0. Round 4 costs nothing and gets 200 again. No pause follows the last
// round.
TEST_F(CtlTest, RepeatedLiveRunsRoundsOnAFixedScheduleUntilTheCount) {
  // A clock that moves only when told: each pause moves it by its length, and
  // the second round of "a" costs 150 ms, the third 350 ms (longer than a slot).
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The hook runs inside the server handler before it replies, so the time it adds falls inside
  // the round as the client measures it.
  fake_.onLive = [&](const std::string& id, size_t n) {
    if (id == "a" && n == 3) now += 150ms;
    if (id == "a" && n == 5) now += 350ms;
  };
  std::vector<int64_t> waits;
  std::ostringstream out, err;
  Io io{out, err,
        [&](std::chrono::milliseconds d) {
          // The waiter records the pause asked for, moves the fake clock by exactly that much and
          // lets the loop go on.
          waits.push_back(d.count());
          now += d;
          return true;
        },
        [&] { return now; }};
  // -every is in milliseconds, as the recorded pause of 200 shows.
  const int code =
      vidforgectl::Run({"-addr=" + addr_, "live", "-every=200", "-count=5", "a", "b"}, io);
  ASSERT_EQ(code, kExitOk) << err.str();
  // Five rounds of two ids.
  ASSERT_EQ(fake_.lives.size(), 10u);
  for (size_t i = 0; i < fake_.lives.size(); ++i) {
    // Even calls are a and odd calls are b, so each round keeps the command-line order.
    EXPECT_EQ(fake_.lives[i].id(), i % 2 == 0 ? "a" : "b") << i;
  }
  // The pause is the rest of the slot; an overrun is not made up for later.
  EXPECT_EQ(waits, (std::vector<int64_t>{200, 50, 0, 200}));
}

// The waiter answers false on its third call, so three rounds run, six calls in all. The exit code
// is that of the third round, where gone failed again.
TEST_F(CtlTest, RepeatedLiveEndsWhenAskedToStopWithTheLastRoundsResult) {
  // A failure other than NOT_FOUND may pass: the id stays in the rounds.
  fake_.failures["gone"] = grpc::Status(grpc::StatusCode::UNAVAILABLE, "not exist");
  int waits = 0;
  auto r = Run({"live", "-every=1000", "gone", "kept"}, [&](std::chrono::milliseconds) {
    return ++waits < 3;  // stop during the third pause
  });
  EXPECT_EQ(r.code, kExitCallFailed);
  // A failing id does not stop the others or the loop.
  EXPECT_EQ(fake_.lives.size(), 6u);
  size_t lines = 0;
  // The first search needs the whole expected line, so a different code or message leaves the
  // count at zero; later matches count any further line about gone.
  for (size_t p = r.err.find("live gone: rpc error: code = Unavailable desc = not exist\n");
       p != std::string::npos; p = r.err.find("live gone", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << r.err;
  // The ok lines of kept go to standard output, never to standard error.
  EXPECT_EQ(r.err.find("kept"), std::string::npos) << r.err;
}

struct IdsCase {
  std::vector<std::string> args;
  int code;
  std::string out, err;  // all of each
};

// A command with several ids serves every id and reports each one's result;
// its exit status says whether all of them succeeded.
TEST_F(CtlTest, IdCommandsReportEachIdsResult) {
  // A NOT_FOUND and an INTERNAL failure, each keyed by an id used below.
  fake_.failures["nope"] = grpc::Status(grpc::StatusCode::NOT_FOUND, "not exist");
  fake_.failures["busy"] = grpc::Status(grpc::StatusCode::INTERNAL, "very often rtp requests");
  // Successes go to standard output as "<command> <id>: ok", and failures go to standard error
  // with the program name and the gRPC status. One failed id makes the exit a call failure, while
  // the other ids are still served.
  const IdsCase cases[] = {
      {{"remove", "out-1", "nope", "out-2"},
       kExitCallFailed,
       "remove out-1: ok\nremove out-2: ok\n",
       "vidforgectl remove nope: rpc error: code = NotFound desc = not exist\n"},
      {{"remove", "out-1", "out-2"}, kExitOk, "remove out-1: ok\nremove out-2: ok\n", ""},
      {{"remove", "nope"},
       kExitCallFailed,
       "",
       "vidforgectl remove nope: rpc error: code = NotFound desc = not exist\n"},
      {{"keyframe", "busy", "out-3"},
       kExitCallFailed,
       "keyframe out-3: ok\n",
       "vidforgectl keyframe busy: rpc error: code = Internal desc = very often rtp requests\n"},
      {{"keyframe", "out-3"}, kExitOk, "keyframe out-3: ok\n", ""},
      {{"live", "out-4", "nope"},
       kExitCallFailed,
       "live out-4: ok\n",
       "vidforgectl live nope: rpc error: code = NotFound desc = not exist\n"},
      {{"live", "out-4", "out-5"}, kExitOk, "live out-4: ok\nlive out-5: ok\n", ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << line << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
  // Totals across all cases are removes 3+2+1 = 6, keyframes 2+1 = 3 and lives 2+2 = 4, so each
  // failing id was still sent once.
  EXPECT_EQ(fake_.removes.size(), 6u);
  EXPECT_EQ(fake_.keyframes.size(), 3u);
  EXPECT_EQ(fake_.lives.size(), 4u);
}

// One repeated-live scenario, run with -every=100 and the given count.
struct RepeatedLiveCase {
  const char* name;
  std::vector<std::string> ids;
  int64_t count;
  std::vector<std::string> calls;  // ids in the order the fake saw them
  int code;
  std::string out;                // all of standard output
  std::vector<std::string> errs;  // standard error holds exactly these lines
  size_t waits;                   // pauses between rounds
};

// Repeated live: an output that answers NOT_FOUND has ended for good, so it
// leaves the rounds (and the command ends when none is left); an ok is
// printed first and again only after a failure.
TEST_F(CtlTest, RepeatedLiveDropsOutputsThatAreGone) {
  // How a NOT_FOUND from the fake is printed.
  const std::string gone = "rpc error: code = NotFound desc = not exist";
  // In GoneOne, gone fails in round 1 and is dropped; rounds 2 and 3 call only kept, whose ok is
  // printed once, and the exit is still a call failure although the last round succeeded. In
  // AllGone there is no -count, and both ids drop in round 1, so no pause happens. In Flaky, ok,
  // fail, ok prints ok twice and exits ok.
  const RepeatedLiveCase cases[] = {
      {"GoneOneLeavesTheOthersGoingOn",
       {"gone", "kept"},
       3,
       {"gone", "kept", "kept", "kept"},
       kExitCallFailed,
       "live kept: ok\n",
       {"vidforgectl live gone: " + gone,
        "vidforgectl live gone: output not found, no longer pinged"},
       2},
      {"AllGoneEndsAtOnce",
       {"gone", "gone2"},
       0,
       {"gone", "gone2"},
       kExitCallFailed,
       "",
       {"vidforgectl live gone: " + gone,
        "vidforgectl live gone: output not found, no longer pinged",
        "vidforgectl live gone2: " + gone,
        "vidforgectl live gone2: output not found, no longer pinged",
        "vidforgectl live: no output left to ping"},
       0},
      {"FlakyIdIsKeptAndReportedWhenItRecovers",
       {"flaky"},
       3,
       {"flaky", "flaky", "flaky"},
       kExitOk,
       "live flaky: ok\nlive flaky: ok\n",
       {"vidforgectl live flaky: rpc error: code = Unavailable desc = busy"},
       2},
  };
  for (const auto& c : cases) {
    // fake_ lives for the whole test, so each case clears the calls and failures left by the
    // previous case and installs its own hook.
    fake_.lives.clear();
    fake_.failures.clear();
    fake_.failures["gone"] = grpc::Status(grpc::StatusCode::NOT_FOUND, "not exist");
    fake_.failures["gone2"] = grpc::Status(grpc::StatusCode::NOT_FOUND, "not exist");
    // "flaky" fails in its second round only.
    fake_.onLive = [this](const std::string& id, size_t) {
      // seen includes the current call, because the request was pushed before the hook ran; that
      // makes the second flaky call the failing one.
      size_t seen = 0;
      for (const auto& l : fake_.lives) seen += l.id() == id ? 1 : 0;
      if (id != "flaky") return;
      if (seen == 2) {
        fake_.failures["flaky"] = grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy");
      } else {
        // Every other flaky call succeeds, so round 3's ok follows a failure and is printed again.
        fake_.failures.erase("flaky");
      }
    };
    size_t waits = 0;
    std::vector<std::string> args = {"live", "-every=100"};
    // Without -count, the command repeats until it is stopped or no output is left.
    if (c.count != 0) args.push_back("-count=" + std::to_string(c.count));
    args.insert(args.end(), c.ids.begin(), c.ids.end());
    auto r = Run(args, [&](std::chrono::milliseconds) {
      ++waits;
      return waits < 10;  // a bound in case the command never ends
    });
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    std::vector<std::string> calls;
    for (const auto& l : fake_.lives) calls.push_back(l.id());
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    std::string wantErr;
    for (const auto& line : c.errs) wantErr += line + "\n";
    EXPECT_EQ(r.err, wantErr) << c.name;
    // Pauses are one fewer than the rounds when a count ends the command, and zero when every
    // output dropped in the first round.
    EXPECT_EQ(waits, c.waits) << c.name;
  }
}

// The unit the help of bitrate gives for each output codec is the one the
// pipeline's encoder takes: add's kbit/s value appears there as given or
// times 1000.
TEST(CtlHelp, BitrateUnitsMatchTheEncodersOfThePipelines) {
  std::ostringstream out, err;
  Io io{out, err, [](std::chrono::milliseconds) { return true; }};
  // Help goes to standard output, and the exit is ok.
  ASSERT_EQ(vidforgectl::Run({"bitrate", "-h"}, io), kExitOk);
  const std::string help = out.str();
  // Every output codec the enum defines must have its own help line.
  for (int codec = vidforge::Codecs_MIN; codec <= vidforge::Codecs_MAX; ++codec) {
    const std::string name = vidforge::Codecs_Name(codec);
    vidforge::Quality q;
    q.set_width(352);
    q.set_height(288);
    q.set_framerate(25);
    // 1500 kbit/s, the value the encoder property is checked against below.
    q.set_bitratekbitsec(1500);
    // The pipeline the service builds for this output codec.
    const std::string pipeline = configs::BuildGstCommand(q, vidforge::VP8, codec, 30002, 40000, 96,
                                                          1234, 90000, false, "127.0.0.1");
    std::smatch m;
    // A help line has two spaces, the codec name, its unit (kbit/s or bit/s), the encoder element
    // and the property name; the last three are captured.
    ASSERT_TRUE(std::regex_search(
        help, m, std::regex("\n  " + name + " +(k?bit/s) +([a-z0-9_]+) ([a-z-]+) ")))
        << name << "\n"
        << help;
    const std::string unit = m[1], element = m[2], property = m[3];
    // kbit/s means the property takes 1500 as given; bit/s means 1500 × 1000 = 1500000.
    const std::string value = unit == "kbit/s" ? "1500" : "1500000";
    // The named element must be the pipeline's encoder, and the spaces around property=value keep
    // it from matching inside a longer number.
    EXPECT_NE(pipeline.find(element + " name=encoder"), std::string::npos) << name << pipeline;
    EXPECT_NE(pipeline.find(" " + property + "=" + value + " "), std::string::npos)
        << name << " " << unit << "\n"
        << pipeline;
  }
}

TEST(CtlHelp, NackSequenceNumbersAreThoseOfTheInputStream) {
  // The same sentence must appear in nack's own help and in the top-level help.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"nack", "-h"}, std::vector<std::string>{"-h"}}) {
    std::ostringstream out, err;
    Io io{out, err, [](std::chrono::milliseconds) { return true; }};
    ASSERT_EQ(vidforgectl::Run(args, io), kExitOk);
    EXPECT_NE(out.str().find("sequence number of the output's input RTP stream"), std::string::npos)
        << out.str();
  }
}

TEST_F(CtlTest, ServerErrorsGiveExitOneWithCodeAndMessage) {
  fake_.failures["dup"] = grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "already exist");
  fake_.failures["x"] = grpc::Status(grpc::StatusCode::NOT_FOUND, "not exist");
  fake_.failures["busy"] = grpc::Status(grpc::StatusCode::INTERNAL, "very often rtp requests");

  // The fake still fills the input address in its reply, so an empty standard output shows the
  // client ignores the reply on failure.
  auto add = Run({"add", "-id=dup", "-event=e", "-in=VP8", "-out=VP8", "-width=64", "-height=64",
                  "-fps=5", "-bitrate=100", "-target=127.0.0.1:9", "-pt=96", "-ssrc=1"});
  EXPECT_EQ(add.code, kExitCallFailed);
  EXPECT_EQ(add.out, "");  // nothing a script could take for an address
  EXPECT_EQ(add.err, "vidforgectl add dup: rpc error: code = AlreadyExists desc = already exist\n");

  // The other ids of the command are still served.
  auto remove = Run({"remove", "x", "y"});
  EXPECT_EQ(remove.code, kExitCallFailed);
  EXPECT_EQ(remove.err, "vidforgectl remove x: rpc error: code = NotFound desc = not exist\n");
  ASSERT_EQ(fake_.removes.size(), 2u);
  EXPECT_EQ(fake_.removes[1].id(), "y");

  auto keyframe = Run({"keyframe", "busy"});
  EXPECT_EQ(keyframe.code, kExitCallFailed);
  EXPECT_NE(keyframe.err.find("code = Internal desc = very often rtp requests"), std::string::npos)
      << keyframe.err;
  // bitrate is keyed by outputid and nack by id; both carry x, so both meet the NOT_FOUND failure.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"bitrate", "x", "10"}, {"nack", "x", "1"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.code, kExitCallFailed) << args[0];
    EXPECT_NE(r.err.find("NotFound desc = not exist"), std::string::npos) << r.err;
  }
}

TEST_F(CtlTest, UnreachableServiceIsReportedAsUnavailable) {
  // A port that was just free: nothing listens there.
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Binding port 0 on loopback picks a free port, and getsockname reads it back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int closedPort = ntohs(sa.sin_port);
  // Closing the socket frees the port; it never listened, so nothing accepts connections there.
  fd = sys::UniqueFd();

  std::ostringstream out, err;
  Io io{out, err, [](std::chrono::milliseconds) { return true; }};
  // -timeout=2000 bounds how long the call waits before it fails as Unavailable.
  const int code = vidforgectl::Run(
      {"-addr=127.0.0.1:" + std::to_string(closedPort), "-timeout=2000", "live", "a"}, io);
  EXPECT_EQ(code, kExitCallFailed);
  EXPECT_NE(err.str().find("vidforgectl live a: rpc error: code = Unavailable"), std::string::npos)
      << err.str();
}

struct BadLine {
  std::vector<std::string> args;
  std::string want;  // part of the message
};

TEST_F(CtlTest, BadCommandLinesExitTwoWithAClearMessageAndMakeNoCall) {
  // A complete add line that passes every check; each case below spoils one flag of it.
  const std::vector<std::string> add = {
      "add",        "-id=o",       "-event=e", "-in=VP8",      "-out=H264",
      "-width=640", "-height=360", "-fps=25",  "-bitrate=800", "-target=127.0.0.1:40000",
      "-pt=96",     "-ssrc=1"};
  // The good line with one flag replaced, or added when `replaced` is empty.
  auto addWith = [&](std::string replaced, std::string flag) {
    std::vector<std::string> a;
    for (const auto& x : add) {
      // rfind(prefix, 0) == 0 is a starts-with test on "name=", so "-in" replaces only the -in
      // flag.
      a.push_back(!replaced.empty() && x.rfind(replaced + "=", 0) == 0 ? flag : x);
    }
    // An empty name appends the flag instead, which is used for the optional -callback.
    if (replaced.empty()) a.push_back(flag);
    return a;
  };
  // Notable cases: a bare IPv6 target without brackets is refused, and 4294967296 is one past the
  // SSRC maximum. A "-5" after the ids is reported as a misplaced flag. The largest int64 timeout
  // is refused with the same message as zero.
  const BadLine cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"add", "-id=o"}, "missing -event -in -out -width -height -fps -bitrate -target -pt -ssrc"},
      {addWith("-in", "-in=MPEG2"),
       "-in: unknown codec \"MPEG2\" (one of H263 H264 H265 VP8 H263P H264HP VP9)"},
      {addWith("-out", "-out="), "missing -out"},
      {addWith("-target", "-target=127.0.0.1"), "-target: want ip:port, got \"127.0.0.1\""},
      {addWith("-target", "-target=127.0.0.1:70000"), "-target: want ip:port"},
      {addWith("-target", "-target=::1:5000"), "-target: want ip:port"},
      {addWith("-width", "-width=0"), "-width must be within 1..16384, got 0"},
      {addWith("-fps", "-fps=many"), "invalid value \"many\" for flag -fps"},
      {addWith("-pt", "-pt=128"), "-pt must be within 0..127, got 128"},
      {addWith("-ssrc", "-ssrc=4294967296"), "-ssrc must be within 0..4294967295"},
      {addWith("-ssrc", "-ssrc=-1"), "-ssrc must be within 0..4294967295"},
      {addWith("", "-callback=nowhere"), "-callback: want ip:port, got \"nowhere\""},
      {{"add", "-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"remove"}, "remove needs at least one output id"},
      {{"remove", "o1", "-event=e"}, "flag -event=e after the arguments"},
      {{"live", "-count=3", "o1"}, "-count needs -every"},
      {{"live", "-every=-5", "o1"}, "-every must be within"},
      {{"keyframe"}, "keyframe needs at least one output id"},
      {{"bitrate", "o1"}, "bitrate needs an output id and a bitrate"},
      {{"bitrate", "o1", "fast"}, "bitrate: not an integer: \"fast\""},
      {{"bitrate", "o1", "-5"}, "flag -5 after the arguments"},
      {{"nack", "o1"}, "nack needs an output id and at least one lost packet"},
      {{"nack", "o1", "70000"}, "sequence number must be within 0..65535, got 70000"},
      {{"nack", "o1", "5:0x10000"}, "mask must be within 0..65535"},
      {{"nack", "o1", "5:"}, "mask: not an integer"},
      {{"live", "-addr=localhost", "o1"}, "-addr: want host:port, got \"localhost\""},
      {{"live", "-timeout=0", "o1"}, "-timeout must be a positive number"},
      {{"-timeout=9223372036854775807", "live", "o1"}, "-timeout must be a positive number"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto r = Run(c.args);
    // Every bad line exits with the usage code, names its problem, points to -h and leaves
    // standard output empty.
    EXPECT_EQ(r.code, kExitUsage) << line;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << line << "\n" << r.err;
    EXPECT_NE(r.err.find("-h' for usage"), std::string::npos) << line << "\n" << r.err;
    EXPECT_EQ(r.out, "") << line;
  }
  // No case made any call.
  EXPECT_EQ(fake_.Calls(), 0u);
}

// The fake behind TLS that requires a client certificate signed by the test
// CA, as the service serves it with its three TLS settings.
class CtlTlsTest : public testing::Test {
 protected:
  // The certificates are made once for the suite and shared by its tests through pki_.
  static void SetUpTestSuite() {
    auto pki = fakes::TestPki::Make();
    ASSERT_TRUE(pki.ok()) << pki.status();
    pki_ = std::move(*pki);
  }
  static void TearDownTestSuite() { pki_.reset(); }
  void SetUp() override {
    // If making them failed, pki_ stays null and every test is skipped rather than dereferencing
    // it.
    if (!pki_) GTEST_SKIP() << "no test certificates";
    // The server demands a client certificate and verifies it against ca.pem.
    grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = pki_->Read("ca.pem");
    tls.pem_key_cert_pairs.push_back({pki_->Read("server.key"), pki_->Read("server.pem")});
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
    builder.RegisterService(&fake_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }

  Result Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Io io{out, err, [](std::chrono::milliseconds) { return true; }};
    const int code = vidforgectl::Run(args, io);
    return {code, out.str(), err.str()};
  }
  // Global address flag for this test's TLS listener.
  std::string addr() const { return "-addr=127.0.0.1:" + std::to_string(port_); }
  static std::string flag(const std::string& name, const std::string& file) {
    // Builds "-name=path" for a file among the test certificates.
    return "-" + name + "=" + pki_->Path(file);
  }

  // Static, so the certificates outlive each test and are released only in TearDownTestSuite.
  static std::unique_ptr<fakes::TestPki> pki_;
  FakeVidforge fake_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

std::unique_ptr<fakes::TestPki> CtlTlsTest::pki_;

struct TlsLine {
  const char* name;
  std::vector<std::string> args;  // after -addr
  int code;
  std::string err;  // part of standard error; empty: nothing there
};

TEST_F(CtlTlsTest, TlsFlagsReachTheServiceOnlyWithTheRightCertificates) {
  // The TLS flags work before or after the command name. Plain speaks no TLS to a TLS listener; it
  // and the cases with a missing or foreign certificate or CA are all expected to fail as
  // Unavailable.
  const TlsLine cases[] = {
      {"AllThree",
       {flag("ca", "ca.pem"), flag("cert", "client.pem"), flag("key", "client.key"), "live", "a"},
       kExitOk,
       ""},
      {"AfterTheCommandName",
       {"live", flag("ca", "ca.pem"), flag("cert", "client.pem"), flag("key", "client.key"), "b"},
       kExitOk,
       ""},
      {"Plain", {"live", "c"}, kExitCallFailed, "live c: rpc error: code = Unavailable"},
      {"NoClientCertificate",
       {flag("ca", "ca.pem"), "live", "d"},
       kExitCallFailed,
       "live d: rpc error: code = Unavailable"},
      {"ClientCertificateOfAnotherCa",
       {flag("ca", "ca.pem"), flag("cert", "other-client.pem"), flag("key", "other-client.key"),
        "live", "e"},
       kExitCallFailed,
       "code = Unavailable"},
      {"ServerNotSignedByTheGivenCa",
       {flag("ca", "other-ca.pem"), flag("cert", "client.pem"), flag("key", "client.key"), "live",
        "f"},
       kExitCallFailed,
       "code = Unavailable"},
  };
  for (const auto& c : cases) {
    // -timeout=5000 bounds how long each failing case can wait.
    std::vector<std::string> args = {addr(), "-timeout=5000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    }
  }
  // Exactly the calls with the right certificates arrived.
  ASSERT_EQ(fake_.lives.size(), 2u);
  EXPECT_EQ(fake_.lives[0].id(), "a");
  EXPECT_EQ(fake_.lives[1].id(), "b");
}

TEST_F(CtlTlsTest, UnusableTlsFlagsAreABadCommandLine) {
  // A file the MissingCa case expects to be absent, as its message shows.
  const std::string missing = pki_->Path("missing.pem");
  // Each is refused as a usage error: an unpaired -cert or -key, an unreadable -ca, a -ca file
  // without a certificate, and a key that does not match its certificate.
  const TlsLine cases[] = {
      {"CertWithoutKey",
       {flag("cert", "client.pem"), "live", "a"},
       kExitUsage,
       "-cert and -key go together"},
      {"KeyWithoutCert",
       {"live", flag("key", "client.key"), "a"},
       kExitUsage,
       "-cert and -key go together"},
      {"MissingCa",
       {"-ca=" + missing, "live", "a"},
       kExitUsage,
       "-ca: open " + missing + ": No such file or directory"},
      {"CaWithoutCertificate",
       {flag("ca", "ca.key"), "live", "a"},
       kExitUsage,
       "-ca: no certificate found in " + pki_->Path("ca.key")},
      {"KeyOfAnotherCertificate",
       {flag("cert", "client.pem"), flag("key", "server.key"), "keyframe", "a"},
       kExitUsage,
       "-cert, -key: private key in " + pki_->Path("server.key") +
           " does not match the certificate in " + pki_->Path("client.pem")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {addr()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    // No message may echo PEM content from the files it read.
    EXPECT_EQ(r.err.find("-----BEGIN"), std::string::npos) << c.name;
  }
  // No TLS mistake let a call through to the fake.
  EXPECT_EQ(fake_.Calls(), 0u);
}

// The service's admin listener as `ls` sees it: answers "/outputs" with the body
// and status set, on 127.0.0.1, until destroyed.
class FakeOutputsHttp {
 public:
  // Binding before the thread starts makes Addr valid as soon as the constructor returns.
  FakeOutputsHttp() {
    // The handler runs on the server's thread, so it reads the answer under mu_.
    server_.Get("/outputs", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeOutputsHttp() {
    // stop makes listen_after_bind return, so the join that follows does not block forever.
    server_.stop();
    thread_.join();
  }
  // Takes effect from the next request on.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

// Runs the client without the gRPC fixture; ls talks only HTTP to the -http address.
Result RunLs(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Io io{out, err, [](std::chrono::milliseconds) { return true; }};
  const int code = vidforgectl::Run(args, io);
  return {code, out.str(), err.str()};
}

// The lines of a text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The second output holds an over-long id ending in a bell, an event with an escape sequence, an
// IPv6 input address and null worker figures.
constexpr char kTwoOutputs[] = R"({"outputs":[
 {"id":"out-1","event":"ev-1","in_codec":"VP8","out_codec":"H264","width":640,"height":360,
  "frame_rate":25,"input_address":"10.0.0.5:40002","target_address":"127.0.0.1:5004",
  "age_seconds":125.7,"worker_pid":4321,"worker_restarts":2,"input_packets":1500,
  "input_bytes":180000,"lost_packets":3,"nack_resent":7,"nack_missed":1,
  "keyframes_to_encoder":4,"keyframes_to_caller":5,"worker_starts":3,
  "worker_exits":{"ping_timeout":0,"exit_status":1,"signal":1},
  "worker_cpu_seconds":12.34,"worker_rss_bytes":52428800,"sent_frames":1400,
  "sent_packets":2100,"sent_bytes":2000000},
 {"id":"an-output-id-much-longer-than-its-column\u0007","event":"ev\u001b[2J","in_codec":"H264",
  "out_codec":"VP9","width":1920,"height":1080,"frame_rate":30,
  "input_address":"[fd00::1]:40010","target_address":"127.0.0.1:5006","age_seconds":3.2,
  "worker_pid":0,"worker_restarts":0,"input_packets":0,"input_bytes":0,"lost_packets":0,
  "nack_resent":0,"nack_missed":0,"keyframes_to_encoder":0,"keyframes_to_caller":0,
  "worker_starts":1,"worker_exits":{"ping_timeout":0,"exit_status":0,"signal":0},
  "worker_cpu_seconds":null,"worker_rss_bytes":null,"sent_frames":null,"sent_packets":null,
  "sent_bytes":null}]}
)";

TEST(CtlLs, PrintsOneRowOfFixedColumnsPerOutput) {
  FakeOutputsHttp http;
  http.Answer(200, kTwoOutputs);
  auto r = RunLs({"ls", "-http=" + http.Addr()});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // Every line has the width of the head line: no field moves the columns.
  for (const auto& line : lines) EXPECT_EQ(line.size(), lines[0].size()) << line;
  // The columns of a row, split at the blanks (no field here has one).
  auto fields = [](const std::string& line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string w; in >> w;) f.push_back(w);
    return f;
  };
  EXPECT_EQ(fields(lines[0]),
            (std::vector<std::string>{"ID", "EVENT", "CODECS", "SIZE", "INPUT", "TARGET", "AGE",
                                      "PID", "RST", "IN_PKTS", "OUT_PKTS", "LOST", "NACK_RE/MIS",
                                      "KF_ENC/CL", "CPU_S", "RSS_MB"}));
  // Age 125.7 s shows as 2m05s, CPU 12.34 s as 12.3, and RSS 52428800 / 1048576 = 50.0 MB.
  // OUT_PKTS is sent_packets, while NACK_RE/MIS and KF_ENC/CL pair resent/missed and
  // encoder/caller keyframes.
  EXPECT_EQ(fields(lines[1]),
            (std::vector<std::string>{"out-1", "ev-1", "VP8>H264", "640x360@25", "10.0.0.5:40002",
                                      "127.0.0.1:5004", "2m05s", "4321", "2", "1500", "2100", "3",
                                      "7/1", "4/5", "12.3", "50.0"}));
  // Control bytes escaped, the over-long id cut with a mark, no worker: "-".
  EXPECT_EQ(fields(lines[2]),
            (std::vector<std::string>{"an-output-id-much-longe~", "ev\\x1b[2J", "H264>VP9",
                                      "1920x1080@30", "[fd00::1]:40010", "127.0.0.1:5006", "3s",
                                      "-", "0", "0", "-", "0", "0/0", "0/0", "-", "-"}));
  // The cut id is 23 characters plus the "~", so the ID column is 24 wide. Neither the raw escape
  // byte nor the bell reaches the terminal.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\a'), std::string::npos);

  // -json: the answer as it came.
  auto raw = RunLs({"ls", "-http=" + http.Addr(), "-json"});
  ASSERT_EQ(raw.code, kExitOk) << raw.err;
  // -json passes the body through byte for byte, control characters included.
  EXPECT_EQ(raw.out, kTwoOutputs);

  http.Answer(200, "{\"outputs\":[]}\n");
  auto none = RunLs({"ls", "-http=" + http.Addr()});
  ASSERT_EQ(none.code, kExitOk) << none.err;
  // An empty list still prints the header line.
  EXPECT_EQ(Lines(none.out).size(), 1u) << "only the head line: " << none.out;
}

TEST(CtlLs, BadAnswersAndLinesFail) {
  FakeOutputsHttp http;
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> args;  // after "ls"; -http added when empty
    int code;
    std::string err;
  } cases[] = {
      {500, "{\"message\":\"Internal Server Error\"}", {}, kExitCallFailed, "ls: HTTP 500"},
      {200, "not json", {}, kExitCallFailed, "ls: not an answer of /outputs"},
      {200, "{\"rows\":[]}", {}, kExitCallFailed, "ls: not an answer of /outputs"},
      {200, "{\"outputs\":7}", {}, kExitCallFailed, "ls: not an answer of /outputs"},
      {200, "{}", {"-http=127.0.0.1"}, kExitUsage, "-http: want host:port"},
      {200, "{}", {"-http="}, kExitUsage, "missing -http"},
      {200, "{}", {"-http=H", "x"}, kExitUsage, "ls takes no arguments"},
  };
  // Each case sets the answer first, since one fake serves them all. A non-200 status fails as
  // "HTTP <code>". A body that is not JSON, lacks "outputs" or has a non-array "outputs" fails as
  // not an answer. The last three cases are usage errors.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + testing::PrintToString(c.args));
    http.Answer(c.status, c.body);
    std::vector<std::string> args{"ls"};
    if (c.args.empty()) args.push_back("-http=" + http.Addr());
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunLs(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Nothing reaches standard output on any failure, so no partial table appears.
    EXPECT_EQ(r.out, "");
  }
}

TEST(CtlLs, ShownTextEscapesAndCutsToTheWidth) {
  struct Case {
    std::string in;
    std::size_t width;
    std::string want;
  } cases[] = {
      {"plain", 10, "plain"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven-char", 10, "eleven-ch~"},
      {"a\tb", 10, "a\\x09b"},
      {"back\\slash", 20, "back\\\\slash"},
      {"caf\xc3\xa9", 20, "caf\\xc3\\xa9"},
      // A cut never splits an escape.
      {"abcdef\x01xyz", 9, "abcdef~"},
      {"", 5, ""},
  };
  // Escapes count toward the width: "eleven-char" at width 10 keeps 9 characters and the "~".
  // "abcdef\x01xyz" escapes to 13 characters, and a cut at 9 would fall inside "\x01", so the
  // whole escape goes and the result is 7 long. Each byte of a multibyte character is escaped on
  // its own.
  for (const auto& c : cases) {
    EXPECT_EQ(ShownText(c.in, c.width), c.want) << c.in;
    // The result never exceeds the width.
    EXPECT_LE(ShownText(c.in, c.width).size(), c.width) << c.in;
  }
}

TEST(CtlDefaults, DefaultAddressIsTheDemoConfigurationsPort) {
  // VF_SOURCE_DIR comes from the build; the demo configuration file must be there.
  std::ifstream env(std::string(VF_SOURCE_DIR) + "/config/demo.env");
  ASSERT_TRUE(env.good());
  std::string port;
  for (std::string line; std::getline(env, line);) {
    // 10 is the length of "GRPC_PORT="; a later matching line overrides an earlier one.
    if (line.rfind("GRPC_PORT=", 0) == 0) port = line.substr(10);
  }
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(kDefaultAddr, "127.0.0.1:" + port);
}

// The program itself: a repeated live call ends on SIGTERM after its current
// round and exits with that round's result.
TEST_F(CtlTest, ProgramEndsRepeatedLiveOnSigterm) {
  // The built program runs as a real process so that SIGTERM reaches it.
  const std::string path = std::string(VF_BINARY_DIR) + "/cmd/vidforgectl/vidforgectl";
  auto log = std::string(::testing::TempDir()) + "/ctl_program_test.log";
  // One log file takes both the child's standard output and its standard error.
  sys::UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(logFd);
  auto child = sys::ChildProcess::Spawn(path, {"-addr=" + addr_, "live", "-every=20", "o1"},
                                        {logFd.Get(), logFd.Get()});
  ASSERT_TRUE(child.ok()) << child.status();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls until the program has made three live calls, so SIGTERM lands inside the loop; the
  // ten-second deadline only bounds a hang.
  while (fake_.LiveCalls() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(fake_.LiveCalls(), 3u);
  ASSERT_TRUE((*child)->Kill(SIGTERM).ok());
  const auto status = (*child)->Wait();
  // o1 succeeded in every round, so the run ended by SIGTERM exits successfully.
  EXPECT_TRUE(status.Success()) << status.ToString();

  // A bad command line through the program exits with 2.
  auto bad = sys::ChildProcess::Spawn(path, {"live"}, {logFd.Get(), logFd.Get()});
  ASSERT_TRUE(bad.ok());
  const auto badStatus = (*bad)->Wait();
  EXPECT_TRUE(badStatus.exited);
  EXPECT_EQ(badStatus.code, kExitUsage);
}

}  // namespace
}  // namespace vf::vidforgectl
