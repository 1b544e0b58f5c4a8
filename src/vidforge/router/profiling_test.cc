#include "vidforge/router/profiling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace vf::router
