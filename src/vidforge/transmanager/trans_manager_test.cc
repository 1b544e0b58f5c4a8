// The output table with real transcoders whose workers are stand-in
// processes: ports, identity errors, rate regulation, hand-offs, the end
// watcher and the shutdown sequence.
#include "vidforge/transmanager/trans_manager.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <atomic>
#include <cstring>
#include <thread>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "fakes/mediacontroller/fake_mediacontroller.h"
#include "support/log_capture.h"
#include "tools/errors/errors.h"
#include "tools/portgetter/free_port_getter.h"
#include "vidforge/capacity/cost.h"
#include "vidforge/grpcClients/mk.h"
#include "vidforge/requestcheck/request_check.h"

namespace vf::transmanager {
namespace {

using namespace std::chrono_literals;

using testsupport::CaptureSink;
using testsupport::WaitUntil;

// How long a wait for something that must happen may take: generous, since
// the sanitizer builds run several times slower; a wait that succeeds ends
// at once.
constexpr auto kEventually = std::chrono::seconds(30);

// A worker stand-in that just waits to be killed.
class SleepingWorker {
 public:
  SleepingWorker() {
    char tmpl[] = "/tmp/vf-transmanager-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/worker.sh";
    std::ofstream(path_) << "#!/bin/sh\nexec sleep 60\n";
    ::chmod(path_.c_str(), 0755);
  }
  ~SleepingWorker() { std::filesystem::remove_all(dir_); }
  const std::string& Path() const { return path_; }

 private:
  std::string dir_, path_;
};

// A range of ports nobody else uses: every other port from a base picked per
// process, as the allocator hands them out. Tests run as parallel processes
// with neighbouring ids, so the ranges (17 ports) must not overlap between
// them; all stay below the system's ephemeral ports (32768 and up).
int basePort() { return 20000 + (::getpid() % 600) * 20; }

class TransManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakes::FakeMediaController::Start();
    ASSERT_TRUE(fake.ok()) << fake.status();
    controller_ = std::move(*fake);
    config_ = configs::NewConfig();
    config_.NetAddr = "127.0.0.1";
    config_.Organization = "org";
    config_.MinInternalUDPPort = basePort();
    config_.MaxInternalUDPPort = basePort() + 16;
    config_.MaxPingTimeMS = 10000;
    config_.RegulativePLIIntervalMs = 1000;
    config_.RegulativeNackIntervalMs = 100;
    config_.RetranslatorVideoBufferSizeMs = 30000;
    config_.MKAdresses = {controller_->Address()};
    config_.GRPCDefaultTimeoutSec = 2;
    auto mk = grpcClients::NewMKClient(config_);
    ASSERT_TRUE(mk.ok());
    mk_ = *mk;
    sink_ = std::make_shared<CaptureSink>();
  }

  std::unique_ptr<TransManager> manager(Options o = {}) {
    o.transcoder.pathToProcess = worker_.Path();
    o.clock = [this] { return now_.load(); };
    o.handoff = 300ms;
    auto m = NewTransManager(logger::Logger::Make({sink_}, -1), config_, mk_, std::move(o));
    EXPECT_TRUE(m.ok());
    return std::move(*m);
  }

  static vidforge::AddVideoOutputRequest request(const std::string& id) {
    vidforge::AddVideoOutputRequest r;
    r.set_eventid("ev-" + id);
    r.set_id(id);
    r.mutable_targetaddress()->set_ip("127.0.0.1");
    r.mutable_targetaddress()->set_port(9);
    r.set_incodec(vidforge::VP8);
    r.set_outcodec(vidforge::H264);
    r.mutable_quality()->set_width(320);
    r.mutable_quality()->set_height(240);
    r.mutable_quality()->set_framerate(25);
    r.mutable_quality()->set_bitratekbitsec(500);
    r.set_outpayload(96);
    return r;
  }

  SleepingWorker worker_;
  std::unique_ptr<fakes::FakeMediaController> controller_;
  configs::Config config_;
  std::shared_ptr<grpcClients::MK> mk_;
  std::shared_ptr<CaptureSink> sink_;
  std::atomic<int64_t> now_{5'000'000};
};

TEST_F(TransManagerTest, OutputsGetDisjointPortsAndReleaseThemOnRemoval) {
  auto m = manager();
  auto a = m->AddOutput(request("a"));
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_EQ(a->ip(), "127.0.0.1");
  EXPECT_EQ(a->port(), basePort());  // input port: first of the four
  auto b = m->AddOutput(request("b"));
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->port(), basePort() + 8);  // a took base .. base+6
  EXPECT_EQ(m->AddOutput(request("a")).status(), errors::AlreadyExist());
  EXPECT_EQ(m->Size(), 2u);

  ASSERT_TRUE(m->RemoveOutput("a").ok());
  ASSERT_TRUE(WaitUntil([&] { return m->Size() == 1; }, kEventually));
  EXPECT_TRUE(WaitUntil([&] { return sink_->Contains("transcoder a removed, eventID = ev-a"); },
                        kEventually));
  // The released ports are handed out again, lowest first.
  auto again = m->AddOutput(request("a"));
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->port(), basePort());
  EXPECT_EQ(controller_->Count(), 0u);  // removal asked by the controller: no notice
}

TEST_F(TransManagerTest, UnknownIdsAreNotExist) {
  auto m = manager();
  google::protobuf::RepeatedPtrField<vidforge::NackPair> none;
  for (const auto& st : {m->RemoveOutput("x"), m->SetOutputLive("x"), m->InsertKeyFrame("x"),
                         m->WriteNacks("x", none), m->SetBitrate("x", 800)}) {
    EXPECT_EQ(st, errors::NotExist());
    EXPECT_EQ(st.message(), "not exist");
  }
}

TEST_F(TransManagerTest, OverLongIdsAreRefusedBeforeAnythingIsTakenOrWritten) {
  auto m = manager();
  const std::string longest(requestcheck::kMaxIDBytes, 'L');
  const std::string tooLong = longest + "!";
  struct Case {
    const char* name;
    std::function<void(vidforge::AddVideoOutputRequest&)> spoil;
  } cases[] = {
      {"ID", [&](auto& r) { r.set_id(tooLong); }},
      {"EventID", [&](auto& r) { r.set_eventid(tooLong); }},
      {"OrganizationID", [&](auto& r) { r.set_organizationid(tooLong); }},
  };
  for (const auto& c : cases) {
    auto r = request("a");
    c.spoil(r);
    auto added = m->AddOutput(r);
    EXPECT_TRUE(requestcheck::IsLimitError(added.status())) << c.name << ": " << added.status();
    EXPECT_EQ(m->Size(), 0u) << c.name;
  }
  EXPECT_FALSE(sink_->Contains(tooLong)) << "an over-long id reached the log";

  // Ids of the longest allowed length work like any other, and the ports
  // of the refused requests were never taken.
  auto r = request(longest);
  r.set_eventid(longest);
  r.set_organizationid(longest);
  auto added = m->AddOutput(r);
  ASSERT_TRUE(added.ok()) << added.status();
  EXPECT_EQ(added->port(), basePort());

  // Every other call that names an output: the limit, not "not exist".
  google::protobuf::RepeatedPtrField<vidforge::NackPair> one;
  one.Add()->set_packetid(1);
  for (const auto& st :
       {m->RemoveOutput(tooLong), m->SetOutputLive(tooLong), m->InsertKeyFrame(tooLong),
        m->WriteNacks(tooLong, one), m->SetBitrate(tooLong, 800)}) {
    EXPECT_TRUE(requestcheck::IsLimitError(st)) << st;
  }
  EXPECT_EQ(m->SetOutputLive(longest), absl::OkStatus());
  EXPECT_EQ(m->RemoveOutput(longest), absl::OkStatus());
  EXPECT_TRUE(WaitUntil([&] { return m->Size() == 0; }, kEventually));
}

TEST_F(TransManagerTest, NackRequestsBeyondTheLimitTakeNoRegulatorSlot) {
  auto m = manager();
  ASSERT_TRUE(m->AddOutput(request("a")).ok());
  auto nacks = [](int n) {
    google::protobuf::RepeatedPtrField<vidforge::NackPair> list;
    for (int i = 0; i < n; ++i) list.Add()->set_packetid(static_cast<uint32_t>(i));
    return list;
  };
  auto st = m->WriteNacks("a", nacks(requestcheck::kMaxNackEntries + 1));
  EXPECT_TRUE(requestcheck::IsLimitError(st)) << st;
  EXPECT_EQ(st.message(), "Nacks has 4097 entries, the limit is 4096 entries");
  EXPECT_TRUE(requestcheck::IsLimitError(m->WriteNacks("nope", nacks(650000))))
      << "the limit comes before the look-up";
  // The refused requests used no slot of the regulator: at the same instant
  // a request at the limit reaches the output (which has nothing buffered).
  st = m->WriteNacks("a", nacks(requestcheck::kMaxNackEntries));
  EXPECT_NE(st, errors::VeryOftenRtpRequests());
  EXPECT_EQ(st.message(), "all nacks not found in buffer");
}

TEST_F(TransManagerTest, TooFewPortsFailsAndReleasesWhatItTook) {
  config_.MaxInternalUDPPort = basePort() + 6;  // three candidates only
  auto m = manager();
  auto r = m->AddOutput(request("a"));
  EXPECT_EQ(r.status().message(),
            fmt::format("No free udp port in range {} to {}: the range holds 0 outputs (4 ports "
                        "each, every second port number: 8 numbers of the range per output), 0 "
                        "other outputs hold ports now; ports bound by other programs are skipped",
                        basePort(), basePort() + 6));
  // The three ports are free again: a wider range serves a full output.
  config_.MaxInternalUDPPort = basePort() + 16;
  auto m2 = manager();
  EXPECT_TRUE(m2->AddOutput(request("a")).ok());
}

TEST_F(TransManagerTest, RefusedRequestReleasesItsPorts) {
  auto m = manager();
  auto bad = request("bad");
  bad.clear_quality();
  EXPECT_FALSE(m->AddOutput(bad).ok());
  EXPECT_EQ(m->Size(), 0u);
  auto ok = m->AddOutput(request("good"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->port(), basePort());
}

TEST_F(TransManagerTest, KeyFramesAndNacksAreRegulatedServiceWide) {
  auto m = manager();
  ASSERT_TRUE(m->AddOutput(request("a")).ok());
  ASSERT_TRUE(m->AddOutput(request("b")).ok());
  // Right after start the first of each kind passes.
  EXPECT_TRUE(m->InsertKeyFrame("a").ok());
  now_ += 10;
  EXPECT_EQ(m->InsertKeyFrame("b"), errors::VeryOftenRtpRequests());
  now_ += 991;
  EXPECT_TRUE(m->InsertKeyFrame("b").ok());
  EXPECT_TRUE(sink_->Contains("pli written"));

  // An empty NACK list passes the regulator and fails in the transcoder.
  google::protobuf::RepeatedPtrField<vidforge::NackPair> nacks;
  EXPECT_EQ(m->WriteNacks("a", nacks).message(), "all nacks not found in buffer");
  now_ += 100;  // exactly the interval: refused
  EXPECT_EQ(m->WriteNacks("b", nacks), errors::VeryOftenRtpRequests());
  now_ += 1;
  auto* pair = nacks.Add();
  pair->set_packetid(70000);  // sequence number 4464, not buffered
  EXPECT_EQ(m->WriteNacks("b", nacks).message(), "all nacks not found in buffer");
  EXPECT_TRUE(sink_->Contains("key 4464 dosn't exist in buffer"));
}

TEST_F(TransManagerTest, HandOffsThatFindNoTakerAreLoggedAfterTheWait) {
  auto m = manager();
  ASSERT_TRUE(m->AddOutput(request("a")).ok());
  ASSERT_TRUE(m->RemoveOutput("a").ok());  // ended: nothing takes events any more
  // Until the end watcher ran, the id may still be found; either answer is
  // fine, but an accepted hand-off must end in its warning.
  if (m->SetBitrate("a", 800).ok()) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          return sink_->Contains(
              "failed to set bitrate do to timeout: transcoderID: a, Bitrate: 800");
        },
        kEventually));
  }
  ASSERT_TRUE(m->AddOutput(request("b")).ok());
  EXPECT_TRUE(m->SetOutputLive("b").ok());
  EXPECT_TRUE(m->SetBitrate("b", 900).ok());
  EXPECT_TRUE(WaitUntil([&] { return sink_->Contains("bitrate set"); }, kEventually));
  EXPECT_FALSE(sink_->Contains("can't ping transcoder! id=b"));
}

std::set<std::string> noticeIds(const fakes::FakeMediaController& c) {
  std::set<std::string> ids;
  for (const auto& n : c.Notices()) ids.insert(n.ID + "/" + n.EventID);
  return ids;
}

// The notices of a shutdown go out side by side: two outputs whose notice
// each takes 1.5 s end in about 1.5 s, not 3. Afterwards nothing new starts.
TEST_F(TransManagerTest, StopAllEndsEveryOutputWithItsNoticeInParallel) {
  auto m = manager();
  for (std::string id : {"a", "b"}) ASSERT_TRUE(m->AddOutput(request(id)).ok());
  controller_->SetBehaviour({.delay = 1500ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(m->StopAll(true, 5s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 2500ms) << "the notices went out one after another";
  EXPECT_EQ(noticeIds(*controller_), (std::set<std::string>{"a/ev-a", "b/ev-b"}));
  EXPECT_EQ(m->Size(), 0u);
  auto late = m->AddOutput(request("e"));
  EXPECT_EQ(late.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(late.status().message(), "vidforge is shutting down");
}

// A notice the controller never answers holds up no one for longer than the
// wait, and the workers are gone when StopAll returns; an abort ends the
// wait at once.
TEST_F(TransManagerTest, StopAllGivesUpAfterTheWaitOrOnAbortAndLeavesNoWorker) {
  controller_->SetBehaviour({.neverAnswer = true});
  for (bool abort : {false, true}) {
    auto m = manager();
    ASSERT_TRUE(m->AddOutput(request("a")).ok());
    std::stop_source src;
    if (abort) src.request_stop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m->StopAll(true, abort ? 10s : 300ms, src.get_token())) << abort;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << abort;
    EXPECT_TRUE(WaitUntil([&] { return m->Size() == 0; }, 1s)) << "closed, notice pending";
    controller_->Stop();  // releases the held notice
    fakes::FakeMediaController::Options again;
    again.port = controller_->Port();
    again.behaviour.neverAnswer = true;
    auto fake = fakes::FakeMediaController::Start(again);
    ASSERT_TRUE(fake.ok());
    controller_ = std::move(*fake);
  }
}

// With the controller down every notice fails, and each failure is logged
// with the output's id, its event and the error.
TEST_F(TransManagerTest, AFailedRemovalNoticeIsLoggedAsAWarning) {
  auto m = manager();
  ASSERT_TRUE(m->AddOutput(request("a")).ok());
  controller_->Stop();
  EXPECT_TRUE(m->StopAll(true, 5s));
  std::string line;
  for (const auto& l : sink_->Lines())
    if (l.find("removal notice for output a of event ev-a failed: ") != std::string::npos) line = l;
  ASSERT_FALSE(line.empty()) << sink_->Text();
  EXPECT_NE(line.find("\"level\":\"[WARN]\""), std::string::npos) << line;
}

}  // namespace
// A drain refuses new outputs, leaves the running ones and every call on
// them alone, and tells once, when the last one has been reaped.
TEST_F(TransManagerTest, DrainKeepsRunningOutputsAndTellsWhenTheLastHasEnded) {
  auto m = manager();
  for (std::string id : {"a", "b"}) ASSERT_TRUE(m->AddOutput(request(id)).ok());
  std::atomic<int> idle{0};
  m->Drain([&] { ++idle; });
  m->Drain([&] { idle += 100; });  // a second drain changes nothing
  auto refused = m->AddOutput(request("c"));
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_NE(refused.status().message().find("draining"), std::string_view::npos)
      << refused.status();
  EXPECT_EQ(m->Size(), 2u);
  for (std::string id : {"a", "b"}) {
    EXPECT_TRUE(m->SetOutputLive(id).ok()) << id;
    EXPECT_TRUE(m->SetBitrate(id, 500).ok()) << id;
  }

  ASSERT_TRUE(m->RemoveOutput("a").ok());
  ASSERT_TRUE(WaitUntil([&] { return m->Size() == 1; }, kEventually));
  EXPECT_EQ(idle.load(), 0) << "told while an output still runs";
  ASSERT_TRUE(m->RemoveOutput("b").ok());
  EXPECT_TRUE(WaitUntil([&] { return idle.load() == 1; }, kEventually)) << idle.load();
  EXPECT_EQ(m->Size(), 0u);
  EXPECT_EQ(m->AddOutput(request("d")).status().code(), absl::StatusCode::kUnavailable);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(idle.load(), 1);
}

TEST_F(TransManagerTest, DrainWithNoOutputsTellsAtOnce) {
  auto m = manager();
  bool idle = false;
  m->Drain([&] { idle = true; });
  EXPECT_TRUE(idle);
  EXPECT_EQ(m->AddOutput(request("a")).status().code(), absl::StatusCode::kUnavailable);
}

}  // namespace vf::transmanager

namespace vf::transmanager {
namespace {

// A worker stand-in that notes each start in a file, then waits to be
// killed.
class CountingWorker {
 public:
  CountingWorker() {
    char tmpl[] = "/tmp/vf-transmanager-count-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/worker.sh";
    std::ofstream(path_) << "#!/bin/sh\necho started >> " << dir_ << "/starts\nexec sleep 60\n";
    ::chmod(path_.c_str(), 0755);
  }
  ~CountingWorker() { std::filesystem::remove_all(dir_); }
  const std::string& Path() const { return path_; }
  int Starts() const {
    std::ifstream in(dir_ + "/starts");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  std::string dir_, path_;
};

class AdmissionTest : public TransManagerTest {
 protected:
  // Room for `outputs` outputs of request(...)'s cost and half of one more.
  std::unique_ptr<TransManager> admitting(double outputs) {
    ledger_ = std::make_shared<capacity::Ledger>(outputs * costOfOne(), 0.8);
    Options o;
    o.capacity = ledger_;
    auto m = manager(std::move(o));
    return m;
  }
  static vidforge::AddVideoOutputRequest sized(const std::string& id) {
    auto r = request(id);
    r.mutable_quality()->set_framerate(25);
    return r;
  }
  static double costOfOne() { return capacity::OutputCost(vidforge::H264, 320, 240, 25); }

  std::shared_ptr<capacity::Ledger> ledger_;
};

TEST_F(AdmissionTest, OutputsUpToTheCapacityAreTakenAndTheNextIsRefusedWithNothingStarted) {
  CountingWorker worker;
  ledger_ = std::make_shared<capacity::Ledger>(2.9 * costOfOne(), 0.8);
  Options o;
  o.capacity = ledger_;
  o.transcoder.pathToProcess = worker.Path();
  o.clock = [this] { return now_.load(); };
  o.handoff = 300ms;
  auto made = NewTransManager(logger::Logger::Make({sink_}, -1), config_, mk_, std::move(o));
  ASSERT_TRUE(made.ok());
  auto m = std::move(*made);

  for (const char* id : {"a", "b"}) {
    auto added = m->AddOutput(sized(id));
    ASSERT_TRUE(added.ok()) << id << ": " << added.status();
  }
  EXPECT_NEAR(ledger_->Committed(), 2 * costOfOne(), 1e-9);
  ASSERT_TRUE(WaitUntil([&] { return worker.Starts() == 2; }, kEventually));

  // The port range would refuse a third output too: the capacity answers
  // first, before any port is taken.
  auto refused = m->AddOutput(sized("c"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(capacity::IsCapacityError(refused.status())) << refused.status();
  EXPECT_EQ(refused.status().message(),
            fmt::format("capacity exceeded: the output costs {:.2f} cores, {:.2f} of {:.2f} cores "
                        "are committed",
                        costOfOne(), 2 * costOfOne(), 2.9 * costOfOne()));
  EXPECT_TRUE(sink_->Contains("output c of event ev-c refused: capacity exceeded"));
  // Nothing of it started: no entry, no cost, no worker, no input socket.
  EXPECT_EQ(m->Size(), 2u);
  EXPECT_NEAR(ledger_->Committed(), 2 * costOfOne(), 1e-9);
  EXPECT_EQ(m->RemoveOutput("c"), errors::NotExist());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(worker.Starts(), 2);

  // A smaller output fits in what is left (0.9 of one): the ports refuse it.
  auto small = sized("d");
  small.mutable_quality()->set_width(16);
  small.mutable_quality()->set_height(16);
  auto noPorts = m->AddOutput(small);
  EXPECT_FALSE(capacity::IsCapacityError(noPorts.status())) << noPorts.status();
  EXPECT_EQ(noPorts.status().message().substr(0, 16), "No free udp port");
  // The range of 16 numbers holds the two outputs running, as the README
  // counts: (16 + 1) / 8.
  EXPECT_NE(noPorts.status().message().find("the range holds 2 outputs"), std::string::npos)
      << noPorts.status();
  EXPECT_NE(noPorts.status().message().find("2 other outputs hold ports now"), std::string::npos)
      << noPorts.status();
  EXPECT_NEAR(ledger_->Committed(), 2 * costOfOne(), 1e-9) << "its cost went back";

  // Once one ends its cost is free again.
  ASSERT_TRUE(m->RemoveOutput("a").ok());
  ASSERT_TRUE(WaitUntil([&] { return ledger_->Committed() < 1.5 * costOfOne(); }, kEventually));
  auto again = m->AddOutput(sized("c"));
  EXPECT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->port(), basePort());
}

TEST_F(AdmissionTest, TheCommittedCostReturnsToZeroOnEveryEnd) {
  struct Case {
    const char* name;
    std::function<void(TransManager&)> end;
  } cases[] = {
      {"removal", [](TransManager& m) { ASSERT_TRUE(m.RemoveOutput("a").ok()); }},
      {"shutdown", [](TransManager& m) { EXPECT_TRUE(m.StopAll(false, 5s)); }},
      {"its own end (no pings)", [](TransManager&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.MaxPingTimeMS = std::string(c.name).find("own end") != std::string::npos ? 300 : 10000;
    auto m = admitting(2.5);
    ASSERT_TRUE(m->AddOutput(sized("a")).ok());
    EXPECT_GT(ledger_->Committed(), 0);
    c.end(*m);
    EXPECT_TRUE(WaitUntil([&] { return m->Size() == 0; }, kEventually));
    EXPECT_TRUE(WaitUntil([&] { return ledger_->Committed() == 0; }, kEventually))
        << ledger_->Committed();
  }

  // An output that fails to start gives its cost back before the answer.
  config_.MaxPingTimeMS = 10000;
  auto m = admitting(2.5);
  auto bad = sized("bad");
  bad.clear_targetaddress();
  EXPECT_FALSE(m->AddOutput(bad).ok());
  EXPECT_EQ(ledger_->Committed(), 0);

  // Outputs left running when the table goes give theirs back too.
  ASSERT_TRUE(m->AddOutput(sized("a")).ok());
  ASSERT_TRUE(m->AddOutput(sized("b")).ok());
  m.reset();
  EXPECT_EQ(ledger_->Committed(), 0);
}

TEST_F(AdmissionTest, ConcurrentAddsNeverCommitPastTheCapacity) {
  auto m = admitting(2.5);
  std::vector<std::thread> callers;
  std::mutex mu;
  std::vector<absl::Status> results;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      auto r = m->AddOutput(sized("o" + std::to_string(i)));
      std::lock_guard lock(mu);
      results.push_back(r.status());
    });
  }
  for (auto& t : callers) t.join();
  int taken = 0, refused = 0;
  for (const auto& st : results) {
    if (st.ok()) {
      ++taken;
    } else {
      EXPECT_TRUE(capacity::IsCapacityError(st)) << st;
      ++refused;
    }
  }
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(refused, 6);
  EXPECT_EQ(m->Size(), 2u);
  EXPECT_NEAR(ledger_->Committed(), 2 * costOfOne(), 1e-9);
}

TEST_F(AdmissionTest, WithoutACapacityEveryOutputIsAdmittedAsBefore) {
  auto m = manager();
  auto huge = sized("a");
  huge.set_outcodec(vidforge::VP9);
  huge.mutable_quality()->set_width(3840);
  huge.mutable_quality()->set_height(2160);
  huge.mutable_quality()->set_framerate(60);
  EXPECT_TRUE(m->AddOutput(huge).ok());
  EXPECT_TRUE(m->AddOutput(sized("b")).ok());
}

}  // namespace
}  // namespace vf::transmanager

namespace vf::transmanager {
namespace {

// Hostile requests through the table: each refused with its reason before
// anything is booked, taken or started.
TEST_F(AdmissionTest, HostileRequestsAreRefusedWithNothingBookedTakenOrStarted) {
  CountingWorker worker;
  config_.GRPCPort = 47100;
  ledger_ = std::make_shared<capacity::Ledger>(100, 0.8);
  Options o;
  o.capacity = ledger_;
  o.transcoder.pathToProcess = worker.Path();
  o.clock = [this] { return now_.load(); };
  // Names resolve here only: "rebound" as a hostile name server would
  // answer, one harmless address and then the service's own.
  o.resolve = [](const std::string& name) -> absl::StatusOr<std::vector<net::IpAddress>> {
    if (name == "media.example") return std::vector{*net::IpAddress::Parse("192.0.2.10")};
    if (name == "rebound.example")
      return std::vector{*net::IpAddress::Parse("192.0.2.11"), *net::IpAddress::Parse("127.0.0.1")};
    if (name == "group.example") return std::vector{*net::IpAddress::Parse("239.1.1.1")};
    return absl::NotFoundError(
        fmt::format("\"{}\" does not resolve: Name or service not known", name));
  };
  auto made = NewTransManager(logger::Logger::Make({sink_}, -1), config_, mk_, std::move(o));
  ASSERT_TRUE(made.ok());
  auto m = std::move(*made);

  struct Case {
    const char* name;
    std::function<void(vidforge::AddVideoOutputRequest&)> spoil;
    const char* error;  // the start of the error text
  } cases[] = {
      {"0x0", [](auto& r) { r.mutable_quality()->set_width(0); }, "Quality.Width 0 is out of"},
      {"frame rate -5", [](auto& r) { r.mutable_quality()->set_framerate(-5); },
       "Quality.FrameRate -5"},
      {"16384x16384",
       [](auto& r) {
         r.mutable_quality()->set_width(16384);
         r.mutable_quality()->set_height(16384);
       },
       "Quality.Width 16384"},
      {"payload 300", [](auto& r) { r.set_outpayload(300); }, "OutPayload 300"},
      {"bitrate 2147483647", [](auto& r) { r.mutable_quality()->set_bitratekbitsec(2147483647); },
       "Quality.BitrateKBitSec 2147483647"},
      {"target 0.0.0.0", [](auto& r) { r.mutable_targetaddress()->set_ip("0.0.0.0"); },
       "TargetAddress.IP 0.0.0.0 is an unspecified address"},
      {"target broadcast", [](auto& r) { r.mutable_targetaddress()->set_ip("255.255.255.255"); },
       "TargetAddress.IP 255.255.255.255 is the broadcast"},
      {"target multicast", [](auto& r) { r.mutable_targetaddress()->set_ip("224.0.0.1"); },
       "TargetAddress.IP 224.0.0.1 is a multicast"},
      {"target control port", [](auto& r) { r.mutable_targetaddress()->set_port(47100); },
       "TargetAddress 127.0.0.1:47100 is the service's own control"},
      {"target in the internal range",
       [](auto& r) { r.mutable_targetaddress()->set_port(basePort() + 2); },
       "TargetAddress 127.0.0.1:"},
      {"callback control port",
       [](auto& r) {
         r.mutable_callbackaddress()->set_ip("::1");
         r.mutable_callbackaddress()->set_port(47100);
       },
       "CallbackAddress ::1:47100 is the service's own control"},
      {"name rebound to loopback",
       [](auto& r) {
         r.mutable_targetaddress()->set_ip("rebound.example");
         r.mutable_targetaddress()->set_port(basePort());
       },
       "TargetAddress 127.0.0.1:"},
      {"name of a group",
       [](auto& r) {
         r.mutable_callbackaddress()->set_ip("group.example");
         r.mutable_callbackaddress()->set_port(5000);
       },
       "CallbackAddress.IP 239.1.1.1 is a multicast address: only unicast host addresses are "
       "allowed (\"group.example\" resolves to it)"},
      {"name that does not resolve",
       [](auto& r) { r.mutable_targetaddress()->set_ip("nowhere.example"); },
       "TargetAddress.IP \"nowhere.example\" does not resolve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("bad");
    c.spoil(r);
    auto added = m->AddOutput(r);
    ASSERT_FALSE(added.ok());
    EXPECT_TRUE(requestcheck::IsLimitError(added.status())) << added.status();
    EXPECT_EQ(added.status().message().substr(0, std::strlen(c.error)), c.error) << added.status();
    EXPECT_EQ(m->Size(), 0u);
    EXPECT_EQ(ledger_->Committed(), 0);
  }
  // No worker started and no port was taken: the first good output gets
  // the first port of the range.
  auto good = request("good");
  good.mutable_targetaddress()->set_ip("media.example");
  auto added = m->AddOutput(good);
  ASSERT_TRUE(added.ok()) << added.status();
  EXPECT_EQ(added->port(), basePort());
  ASSERT_TRUE(WaitUntil([&] { return worker.Starts() == 1; }, kEventually));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(worker.Starts(), 1);

  // SetBitrate in the unit of the output's encoder (H264: kbit/s).
  auto st = m->SetBitrate("good", 0);
  EXPECT_TRUE(requestcheck::IsLimitError(st)) << st;
  EXPECT_EQ(st.message(), "Bitrate 0 is out of the range 1..100000 kbit/s for H264 outputs");
  EXPECT_TRUE(requestcheck::IsLimitError(m->SetBitrate("good", 100001)));
  EXPECT_TRUE(m->SetBitrate("good", 100000).ok());
  EXPECT_EQ(m->SetBitrate("gone", 0), errors::NotExist());
}

TEST_F(TransManagerTest, OutputsPerTargetAddressAreBoundedAndFreedAsTheyEnd) {
  config_.MaxOutputsPerTarget = 2;
  config_.MaxInternalUDPPort = basePort() + 32;  // room for four outputs
  auto m = manager();
  auto to = [](const std::string& id, const char* ip, int port) {
    auto r = request(id);
    r.mutable_targetaddress()->set_ip(ip);
    r.mutable_targetaddress()->set_port(port);
    return r;
  };
  ASSERT_TRUE(m->AddOutput(to("a", "127.0.0.1", 9)).ok());
  // Another port of the same address, in another spelling, counts too.
  ASSERT_TRUE(m->AddOutput(to("b", "::ffff:127.0.0.1", 10)).ok());
  auto third = m->AddOutput(to("c", "127.0.0.1", 11));
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(requestcheck::IsTargetBusyError(third.status())) << third.status();
  EXPECT_EQ(third.status().message(),
            "TargetAddress.IP 127.0.0.1 already receives 2 outputs, the limit is 2 per address");
  EXPECT_EQ(m->Size(), 2u);
  // Another address is not affected.
  EXPECT_TRUE(m->AddOutput(to("d", "127.0.0.2", 9)).ok());
  // Once one has ended, the address takes one more.
  ASSERT_TRUE(m->RemoveOutput("a").ok());
  ASSERT_TRUE(WaitUntil([&] { return m->Size() == 2; }, kEventually));
  auto again = m->AddOutput(to("c", "127.0.0.1", 11));
  EXPECT_TRUE(again.ok()) << again.status();
}

}  // namespace
}  // namespace vf::transmanager
