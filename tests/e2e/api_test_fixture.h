#pragma once

// The fixture of the end-to-end tests that drive one service process over
// its control API.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "e2e/service.h"
#include "fakes/mediacontroller/fake_mediacontroller.h"

namespace vf::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr int kMaxPingMs = 1500;

// True when `msg` is `prefix`, whole milliseconds, then "' ms".
inline bool IsCallLog(const std::string& msg, const std::string& prefix) {
  if (msg.rfind(prefix, 0) != 0) return false;
  const std::string rest = msg.substr(prefix.size());
  const auto q = rest.find('\'');
  if (q == 0 || q == std::string::npos || rest.substr(q) != "' ms") return false;
  return std::all_of(rest.begin(), rest.begin() + q, [](unsigned char c) { return isdigit(c); });
}

inline std::string SuccessPrefix(const std::string& method, const std::string& request,
                                 const std::string& response) {
  return "Method '/vidforge.Vidforge/" + method + "' success, request='" + request +
         "', response='" + response + "', time='";
}

inline std::string ErrorPrefix(const std::string& method, const std::string& err,
                               const std::string& request) {
  return "Method '/vidforge.Vidforge/" + method + "' error,err='" + err + "', request='" + request +
         "', response='<nil>', time='";
}

// A service process on loopback with a fake media controller, started by
// StartService, and the calls a test makes on its control API; a pinger
// keeps the outputs it is given alive.
class ServiceApiTest : public testing::Test {
 public:
  void SetUp() override {
    auto mc = fakes::FakeMediaController::Start();
    ASSERT_TRUE(mc.ok()) << mc.status();
    mc_ = std::move(*mc);
    env_ = BaseEnv(ports_, mc_->Address(), kMaxPingMs);
  }

  void StartService() {
    service_ = Service::Start(env_);
    ASSERT_TRUE(service_->WaitReady()) << Output();
    pinger_ = std::make_unique<Pinger>(service_->Api(), 250ms);
  }

  std::string Output() {
    if (!service_) return "";
    return "--- stdout:\n" + service_->Stdout() + "--- stderr:\n" + service_->Stderr();
  }

  vidforge::Vidforge::Stub& Api() { return service_->Api(); }

  grpc::Status Add(const vidforge::AddVideoOutputRequest& req,
                   vidforge::AddVideoOutputResponse* resp = nullptr) {
    vidforge::AddVideoOutputResponse local;
    return Api().AddVideoOutput(Ctx().get(), req, resp != nullptr ? resp : &local);
  }
  // Adds an output kept alive by the pinger; its input port.
  int AddLive(const std::string& id, const std::string& eventId) {
    vidforge::AddVideoOutputResponse resp;
    auto st = Add(AddRequest(id, eventId, target_), &resp);
    EXPECT_TRUE(st.ok()) << st.error_message() << Output();
    pinger_->Add(id);
    return resp.inputaddress().port();
  }
  grpc::Status Remove(const std::string& id) {
    vidforge::RemoveOutputRequest req;
    req.set_id(id);
    vidforge::RemoveOutputResponse resp;
    return Api().RemoveOutput(Ctx().get(), req, &resp);
  }
  grpc::Status Live(const std::string& id) {
    vidforge::SetOutputLiveRequest req;
    req.set_id(id);
    vidforge::SetOutputLiveResponse resp;
    return Api().SetOutputLive(Ctx().get(), req, &resp);
  }
  grpc::Status KeyFrame(const std::string& id) {
    vidforge::RequestKeyFrameRequest req;
    req.set_id(id);
    vidforge::RequestKeyFrameResponse resp;
    return Api().RequestKeyFrame(Ctx().get(), req, &resp);
  }
  grpc::Status Nack(const std::string& id, std::vector<std::pair<uint32_t, uint32_t>> pairs = {}) {
    vidforge::RequestNackRequest req;
    req.set_id(id);
    for (auto [p, l] : pairs) {
      auto* n = req.add_nacks();
      n->set_packetid(p);
      n->set_lostpackets(l);
    }
    google::protobuf::Empty resp;
    return Api().RequestNack(Ctx().get(), req, &resp);
  }
  grpc::Status Bitrate(const std::string& id, int bitrate) {
    vidforge::SetBitrateRequest req;
    req.set_outputid(id);
    req.set_bitrate(bitrate);
    google::protobuf::Empty resp;
    return Api().SetBitrate(Ctx().get(), req, &resp);
  }

  // Waits for a call log entry of this shape; checks its level.
  void ExpectCallLog(const std::string& prefix, const std::string& level) {
    auto e = service_->WaitEntry(
        [&](const nlohmann::json& j) { return IsCallLog(j.value("msg", ""), prefix); }, 5s);
    ASSERT_TRUE(e.has_value()) << "no entry: " << prefix << "\n" << Output();
    EXPECT_EQ(e->value("level", ""), level) << e->dump();
  }

  bool WaitWorkers(size_t n, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (service_->Workers().size() != n) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::unique_ptr<fakes::FakeMediaController> mc_;
  ServicePorts ports_;
  Env env_;
  int target_ = FreePortRange(2);  // nothing listens: the outputs get no input here
  std::unique_ptr<Service> service_;
  std::unique_ptr<Pinger> pinger_;  // declared last: stops before the service goes

  void TearDown() override { pinger_.reset(); }
};

}  // namespace vf::e2e
