// One output's slow end reaches no other output: while an output ends in a
// way that keeps its own tasks busy for seconds, every AddVideoOutput and
// SetOutputLive of the others answers at once, and a pinged output lives on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>

#include "e2e/api_test_fixture.h"
#include "e2e/service.h"
#include "tools/sys/unique_fd.h"

namespace vf::e2e {
namespace {

// A TCP listener on 127.0.0.1 that never accepts: connections complete in
// the kernel's backlog and whatever is sent to them goes unanswered.
class SwallowingListener {
 public:
  SwallowingListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::listen(fd_.Get(), 16) == 0 &&
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  int Port() const { return port_; }

 private:
  sys::UniqueFd fd_;
  int port_ = 0;
};

// How the other output ends. `setUp` adds output "a" and brings it to the
// point where its end is slow; the probes start right after it returns.
struct SlowEnd {
  const char* name;
  std::function<void(ServiceApiTest&)> setUp;
};

void PrintTo(const SlowEnd& c, std::ostream* os) { *os << c.name; }

class IsolationTest : public ServiceApiTest, public testing::WithParamInterface<SlowEnd> {
 public:
  // The worker started for the output added last.
  pid_t NewWorker(const std::vector<pid_t>& before) {
    pid_t found = 0;
    const auto until = Clock::now() + 5s;
    while (found == 0 && Clock::now() < until) {
      for (pid_t p : service_->Workers())
        if (std::find(before.begin(), before.end(), p) == before.end()) found = p;
      std::this_thread::sleep_for(20ms);
    }
    return found;
  }

  // Removes an output as the controller does, and keeps how long the call
  // took: the removal is a control call too.
  void RemoveTimed(const std::string& id) {
    const auto start = Clock::now();
    auto st = Remove(id);
    removeTook_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  SwallowingListener swallow_;
  std::chrono::microseconds removeTook_{0};
};

template <typename Call>
std::chrono::microseconds Timed(Call&& call, grpc::Status& status) {
  const auto start = Clock::now();
  status = call();
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

TEST_P(IsolationTest, ControlCallsAnswerAtOnceAndThePingedOutputLivesOn) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  AddLive("c", "ev-c");
  ASSERT_TRUE(WaitWorkers(1, 5s)) << Output();
  ASSERT_NO_FATAL_FAILURE(GetParam().setUp(*this));

  // Probe for longer than the other output's end can take (a 3 s call plus
  // the ping limit): one SetOutputLive of the pinged output and one
  // AddVideoOutput (removed at once) every 250 ms.
  std::chrono::microseconds worstLive{0}, worstAdd{0};
  int probes = 0;
  const auto until = Clock::now() + std::chrono::milliseconds(kMaxPingMs) + 4s;
  while (Clock::now() < until) {
    grpc::Status st;
    worstLive = std::max(worstLive, Timed([&] { return Live("c"); }, st));
    EXPECT_TRUE(st.ok()) << st.error_message();
    const std::string id = "probe-" + std::to_string(probes++);
    worstAdd = std::max(worstAdd, Timed([&] { return Add(AddRequest(id, "ev-p", target_)); }, st));
    EXPECT_TRUE(st.ok()) << id << ": " << st.error_message();
    EXPECT_TRUE(Remove(id).ok()) << id;
    std::this_thread::sleep_for(250ms);
  }
  std::printf(
      "%s: %d probes, worst SetOutputLive %lld us, worst AddVideoOutput %lld us, RemoveOutput of "
      "the slow one %lld us\n",
      GetParam().name, probes, static_cast<long long>(worstLive.count()),
      static_cast<long long>(worstAdd.count()), static_cast<long long>(removeTook_.count()));
  EXPECT_LT(worstLive, 100ms) << Output();
  EXPECT_LT(worstAdd, 100ms) << Output();
  EXPECT_LT(removeTook_, 100ms) << Output();

  // The slow output did end, and the pinged one never timed out.
  EXPECT_TRUE(service_->WaitMsg("transcoder a removed, eventID = ev-a", 5s)) << Output();
  EXPECT_TRUE(Live("c").ok());
  for (const auto& e : service_->EntriesWithMsg("timeout pings! will stop"))
    EXPECT_NE(e.value("logger", ""), "[eventID=ev-c, trID=c]") << Output();
}

INSTANTIATE_TEST_SUITE_P(SlowEnds, IsolationTest,
                         testing::Values(
                             // Not pinged: it times out, and the controller holds its notice
                             // past the deadline.
                             SlowEnd{"PingsStopAndTheNoticeStalls",
                                     [](ServiceApiTest& t) {
                                       t.mc_->SetBehaviour({.neverAnswer = true});
                                       ASSERT_TRUE(t.Add(AddRequest("a", "ev-a", t.target_)).ok());
                                     }},
                             // Removed while a ping call waits on its stopped worker.
                             SlowEnd{"RemovedWhileItsWorkerIsFrozen",
                                     [](ServiceApiTest& t) {
                                       auto& self = static_cast<IsolationTest&>(t);
                                       const auto before = self.service_->Workers();
                                       self.AddLive("a", "ev-a");
                                       const pid_t worker = self.NewWorker(before);
                                       ASSERT_NE(worker, 0);
                                       std::this_thread::sleep_for(300ms);  // the worker serves
                                       ASSERT_EQ(::kill(worker, SIGSTOP), 0);
                                       std::this_thread::sleep_for(400ms);  // a ping call now waits
                                       self.RemoveTimed("a");
                                     }},
                             // Removed while its key-frame call waits on a callback address
                             // that swallows everything.
                             SlowEnd{
                                 "RemovedWhileItsCallbackSwallowsPackets",
                                 [](ServiceApiTest& t) {
                                   auto& self = static_cast<IsolationTest&>(t);
                                   auto req = AddRequest("a", "ev-a", self.target_);
                                   req.mutable_callbackaddress()->set_ip("127.0.0.1");
                                   req.mutable_callbackaddress()->set_port(self.swallow_.Port());
                                   ASSERT_TRUE(self.Add(req).ok());
                                   self.pinger_->Add("a");
                                   auto asked = self.service_->WaitEntry(
                                       [](const nlohmann::json& e) {
                                         return e.value("msg", "") == "gstreamer want keyFrame" &&
                                                e.value("logger", "") == "[eventID=ev-a, trID=a]";
                                       },
                                       10s);
                                   ASSERT_TRUE(asked.has_value()) << self.Output();
                                   std::this_thread::sleep_for(200ms);  // the call is under way
                                   self.RemoveTimed("a");
                                 }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vf::e2e
