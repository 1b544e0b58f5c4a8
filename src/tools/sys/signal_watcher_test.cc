// The signal watcher in a child process of this test binary: a signal sent
// to the process reaches the watcher, while a real fault keeps its default
// action and dumps core.
#include "tools/sys/signal_watcher.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace vf::sys {
namespace {

using namespace std::chrono_literals;

const sigset_t kSet = SignalSet({SIGTERM, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGSYS});

// The child's part, run when the test binary is started with
// VF_SIGNAL_CHILD set: blocks the set, starts the watcher (which exits with
// 100 + the signal it took), then does what the variable says.
TEST(SignalWatcherChild, Run) {
  const char* mode = std::getenv("VF_SIGNAL_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "runs only as the child of the tests below";
  ASSERT_TRUE(BlockSignals(kSet).ok());
  SignalWatcher watcher;
  ASSERT_TRUE(watcher.Start(kSet, [](int sig) { ::_exit(100 + sig); }).ok());
  const std::string m = mode;
  // A worker-like thread started after the watcher inherits the mask too.
  std::thread other([m] {
    if (m == "fault") {
      // A real SIGSEGV: a store to a page that allows no access.
      void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(page) = 1;
    }
    if (m == "kill-segv") ::kill(::getpid(), SIGSEGV);
    if (m == "kill-int") ::kill(::getpid(), SIGINT);
  });
  other.join();
  std::this_thread::sleep_for(5s);
  ::_exit(1);  // nothing arrived
}

struct Ended {
  int status = 0;
};

// Runs this binary as the child in `mode`, with core dumps allowed and its
// working folder in a fresh temporary folder (where a core file lands).
Ended runChild(const std::string& mode, const std::filesystem::path& dir) {
  std::string filter = "--gtest_filter=SignalWatcherChild.Run";
  std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::string var = "VF_SIGNAL_CHILD=" + mode;
  // Under AddressSanitizer the child leaves faults and core dumps to the
  // system, as the service does without it.
  std::string asan = "ASAN_OPTIONS=handle_segv=0:disable_coredump=0:detect_leaks=0";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).rfind("ASAN_OPTIONS=", 0) != 0) env.push_back(*e);
  env.push_back(var.data());
  env.push_back(asan.data());
  env.push_back(nullptr);

  // Limits and the working folder are inherited through the spawn.
  rlimit old{};
  ::getrlimit(RLIMIT_CORE, &old);
  rlimit core = old;
  core.rlim_cur = old.rlim_max;
  ::setrlimit(RLIMIT_CORE, &core);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, env.data());
  std::filesystem::current_path(cwd);
  ::setrlimit(RLIMIT_CORE, &old);
  EXPECT_EQ(err, 0);
  Ended e;
  EXPECT_EQ(::waitpid(pid, &e.status, 0), pid);
  return e;
}

class SignalWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vf-signal-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SignalWatcherTest, SignalsSentToTheProcessReachTheWatcher) {
  for (auto [mode, sig] : {std::pair{"kill-segv", SIGSEGV}, std::pair{"kill-int", SIGINT}}) {
    Ended e = runChild(mode, dir_);
    ASSERT_TRUE(WIFEXITED(e.status)) << mode << ": status " << e.status;
    EXPECT_EQ(WEXITSTATUS(e.status), 100 + sig) << mode;
  }
}

TEST_F(SignalWatcherTest, ARealFaultKeepsItsDefaultActionAndDumpsCore) {
  Ended e = runChild("fault", dir_);
  ASSERT_TRUE(WIFSIGNALED(e.status)) << "status " << e.status;
  EXPECT_EQ(WTERMSIG(e.status), SIGSEGV);
  rlimit core{};
  ::getrlimit(RLIMIT_CORE, &core);
  if (core.rlim_max == 0) GTEST_SKIP() << "core dumps are not allowed here (RLIMIT_CORE 0)";
  EXPECT_TRUE(WCOREDUMP(e.status)) << "the fault ended the child without a core dump";
}

}  // namespace
}  // namespace vf::sys
