// CPU profiles of a running service, fetched from its profiling listener and
// read with the profile reader an operator would use.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/api_test_fixture.h"
#include "e2e/service.h"
#include "worker/process.h"

namespace vf::e2e {
namespace {

constexpr char kReader[] = "/usr/bin/google-pprof";

class ProfileTest : public ServiceApiTest {
 protected:
  httplib::Result Profile(int seconds) {
    httplib::Client client("127.0.0.1", ports_.pprof);
    client.set_read_timeout(seconds + 20, 0);
    return client.Get("/debug/pprof/profile?seconds=" + std::to_string(seconds));
  }
};

// Control calls from a few threads until destroyed: work for the service's
// own code to be seen doing.
class ControlBurst {
 public:
  explicit ControlBurst(ProfileTest& test, int threads = 3) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, &test, i] {
        const std::string id = "busy-" + std::to_string(i);
        while (!stop_.load()) {
          (void)test.Live(id);
          (void)test.KeyFrame(id);
          (void)test.Bitrate(id, 500);
          ++calls_;
        }
      });
    }
  }
  ~ControlBurst() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int Calls() const { return calls_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  std::vector<std::thread> threads_;
};

TEST_F(ProfileTest, AProfileOfABusyServiceNamesTheServicesOwnFunctions) {
  if (::access(kReader, X_OK) != 0)
    GTEST_SKIP() << kReader << " is missing (Debian package google-perftools)";
  ASSERT_NO_FATAL_FAILURE(StartService());
  AddLive("out-1", "event-1");
  AddLive("out-2", "event-1");

  auto burst = std::make_unique<ControlBurst>(*this);
  auto res = Profile(3);
  EXPECT_GT(burst->Calls(), 0);
  burst.reset();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  ASSERT_EQ(res->status, 200) << res->body;

  const std::string file =
      ::testing::TempDir() + "vidforge-" + std::to_string(::getpid()) + ".prof";
  {
    std::ofstream out(file, std::ios::binary);
    out << res->body;
  }
  auto reader =
      workertest::Process::Start(kReader, {"--text", "--cum", "--nodefraction=0",
                                           "--edgefraction=0", ServiceDir() + "/vidforge", file});
  const auto status = reader->WaitExit(60s);
  std::remove(file.c_str());
  ASSERT_EQ(status, 0) << reader->Stderr();
  const std::string text = reader->Stdout();
  EXPECT_NE(text.find("vf::"), std::string::npos) << text.substr(0, 4000);
  // The control calls ran in the service's gRPC server.
  EXPECT_NE(text.find("vf::grpcServer::"), std::string::npos) << text.substr(0, 4000);
}

TEST_F(ProfileTest, TheProfilerLibrarysVariableStartsNoProfile) {
  // The library would start a whole-life profile into this file at load;
  // the service stops it, so that a requested profile can run.
  const std::string file = ::testing::TempDir() + "load-" + std::to_string(::getpid()) + ".prof";
  env_["CPUPROFILE"] = file;
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto res = Profile(1);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200) << res->body;
  service_.reset();
  std::remove(file.c_str());
  for (const char* suffix : {"_0", "_1"}) std::remove((file + suffix).c_str());
}

}  // namespace
}  // namespace vf::e2e
