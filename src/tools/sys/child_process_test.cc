/*
 * Checks ChildProcess by spawning real system programs and inspecting what they receive and how
 * they end: arguments pass without a shell, a given environment replaces the inherited one, exit
 * codes and signals are reported, and Kill fails after Wait. Output is captured by giving the
 * child a pipe's write end, closing the parent's copy and reading to end of file before waiting.
 * Other cases inspect /proc for the child's descriptors and signal masks, and confirm that the
 * destructor leaves no zombie.
 */
#include "tools/sys/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace vf::sys {
namespace {

// Stops at end of file or an error, which on a pipe comes only after every write end is closed, so
// callers close their own copy first.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs `path args` with its standard output on a pipe; returns what it wrote.
std::string runAndCapture(const std::string& path, const std::vector<std::string>& args,
                          ExitStatus* status = nullptr) {
  auto pipe = MakePipe();
  EXPECT_TRUE(pipe.ok()) << pipe.status();
  auto child = ChildProcess::Spawn(path, args, {.stdoutFd = pipe->write.Get()});
  EXPECT_TRUE(child.ok()) << child.status();
  if (!child.ok()) return "";
  // With the parent's write end still open, readAll would never see end of file and would block
  // even after the child exits.
  pipe->write.Reset();
  std::string out = readAll(pipe->read.Get());
  ExitStatus st = (*child)->Wait();
  if (status) *status = st;
  return out;
}

std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "?";
}

TEST(ChildProcess, ArgumentsReachTheChildVerbatim) {
  ExitStatus st;
  // printf reuses the format for each remaining argument, so every argument comes back bracketed;
  // shell characters, the empty string and $HOME arrive untouched, so no shell ran.
  std::string out = runAndCapture("/usr/bin/printf",
                                  {"[%s]", "-pipeline=a ! b name=c", "", "$HOME", "x;y|z"}, &st);
  EXPECT_EQ(out, "[-pipeline=a ! b name=c][][$HOME][x;y|z]");
  EXPECT_TRUE(st.Success());
}

TEST(ChildProcess, GivenEnvironmentIsTheChildsWholeEnvironment) {
  ::setenv("VF_CHILD_TEST_ENV", "inherited", 1);
  auto run = [](std::optional<std::vector<std::string>> env) {
    auto pipe = MakePipe();
    EXPECT_TRUE(pipe.ok()) << pipe.status();
    // The lambda never calls Wait; when it returns, the ChildProcess destructor kills and reaps
    // the child, which has already written its output by then.
    auto child = ChildProcess::Spawn("/usr/bin/env", {},
                                     {.stdoutFd = pipe->write.Get(), .environment = env});
    EXPECT_TRUE(child.ok()) << child.status();
    pipe->write.Reset();
    return readAll(pipe->read.Get());
  };
  EXPECT_EQ(run(std::vector<std::string>{"A=1", "B=x y"}), "A=1\nB=x y\n");
  // An empty vector still counts as a given environment, so env prints nothing instead of the
  // parent's variables.
  EXPECT_EQ(run(std::vector<std::string>{}), "");
  EXPECT_NE(run(std::nullopt).find("VF_CHILD_TEST_ENV=inherited\n"), std::string::npos);
  ::unsetenv("VF_CHILD_TEST_ENV");
}

TEST(ChildProcess, ReportsExitStatusAndSignal) {
  ExitStatus st;
  runAndCapture("/bin/sh", {"-c", "exit 33"}, &st);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 33);
  EXPECT_EQ(st.ToString(), "exit status 33");
  EXPECT_FALSE(st.Success());

  runAndCapture("/bin/sh", {"-c", "kill -TERM $$"}, &st);
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGTERM);
  EXPECT_NE(st.ToString().find("signal 15"), std::string::npos) << st.ToString();
}

TEST(ChildProcess, KillEndsTheChildAndFailsOnceItIsReaped) {
  auto child = ChildProcess::Spawn("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(child.ok()) << child.status();
  ASSERT_TRUE((*child)->Kill(SIGKILL).ok());
  ExitStatus st = (*child)->Wait();
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGKILL);
  absl::Status again = (*child)->Kill(SIGKILL);
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.message().find("No such process"), std::string::npos) << again;
  // A second Wait returns the recorded status without blocking.
  EXPECT_EQ((*child)->Wait().signal, SIGKILL);
}

TEST(ChildProcess, MissingExecutableFailsToStart) {
  auto child = ChildProcess::Spawn("/nonexistent/worker", {}, {});
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.status().message().find("/nonexistent/worker"), std::string::npos);
  EXPECT_NE(child.status().message().find("No such file or directory"), std::string::npos);

  // A file without execute permission.
  std::string plain = testing::TempDir() + "child_process_not_exec";
  { std::ofstream(plain) << "#!/bin/sh\n"; }
  // Only owner read and write remain, so the exec is refused for lack of execute permission.
  std::filesystem::permissions(
      plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto notExec = ChildProcess::Spawn(plain, {}, {});
  std::filesystem::remove(plain);
  ASSERT_FALSE(notExec.ok());
  EXPECT_NE(notExec.status().message().find("Permission denied"), std::string::npos);
}

TEST(ChildProcess, ChildGetsOnlyStdioAndCleanSignalState) {
  // Descriptors the parent opened without close-on-exec must not reach the
  // child, nor may the spawning thread's mask or ignored signals.
  int leakySocket = ::socket(AF_INET, SOCK_STREAM, 0);
  int leakyFile = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leakySocket, 3);
  ASSERT_GE(leakyFile, 3);
  struct sigaction oldUsr2 {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ign, &oldUsr2), 0);

  pid_t pid = -1;
  std::unique_ptr<ChildProcess> child;
  // Spawning from a thread whose mask blocks SIGUSR1 shows whether the child inherits the calling
  // thread's mask.
  std::thread spawner([&] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    auto c = ChildProcess::Spawn("/bin/sleep", {"30"}, {});
    ASSERT_TRUE(c.ok()) << c.status();
    child = std::move(*c);
    pid = child->Pid();
  });
  spawner.join();
  // SIGUSR2 stayed ignored in this process until the spawn had finished, so the child started
  // while it was ignored.
  sigaction(SIGUSR2, &oldUsr2, nullptr);
  ASSERT_TRUE(child);

  // posix_spawn returns after the exec, so these are the program's own
  // descriptors (it may briefly hold a file of its own, such as a locale).
  std::string leakedSocket =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(leakySocket));
  std::set<std::string> stdio;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    int fd = std::stoi(e.path().filename().string());
    std::error_code gone;  // a descriptor the program closed meanwhile
    std::string target = std::filesystem::read_symlink(e.path(), gone);
    if (gone) continue;
    if (fd < 3) {
      stdio.insert(e.path().filename().string());
      continue;
    }
    EXPECT_NE(target, leakedSocket) << fd;
    EXPECT_NE(target, "/dev/zero") << fd;
    EXPECT_NE(target.rfind("socket:", 0), 0u) << fd << " " << target;
    EXPECT_NE(target.rfind("pipe:", 0), 0u) << fd << " " << target;
  }
  // Exactly descriptors 0, 1 and 2 are open, and 0 is the /dev/null that Spawn opens for standard
  // input.
  EXPECT_EQ(stdio, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  // An all-zero blocked mask shows that SIGUSR1, blocked in the spawning thread, did not carry
  // over.
  EXPECT_EQ(statusField(pid, "SigBlk"), "\t0000000000000000");
  // The C library keeps its two reserved signals (32 and 33) ignored across
  // the spawn; applications cannot use them, every other signal is default.
  uint64_t ignored = std::stoull(statusField(pid, "SigIgn"), nullptr, 16);
  // With the two reserved bits cleared, any bit left set would be a signal still ignored, such as
  // the SIGUSR2 ignored above.
  EXPECT_EQ(ignored & ~uint64_t{0x180000000}, 0u) << std::hex << ignored;

  ::close(leakySocket);
  ::close(leakyFile);
  ASSERT_TRUE(child->Kill().ok());
  EXPECT_EQ(child->Wait().signal, SIGKILL);
}

TEST(ChildProcess, DestructorReapsAChildNobodyWaitedFor) {
  pid_t pid;
  {
    auto child = ChildProcess::Spawn("/bin/sleep", {"30"}, {});
    ASSERT_TRUE(child.ok());
    // Only the pid is kept; leaving the block runs the destructor, which kills the still sleeping
    // child and reaps it, removing its /proc entry.
    pid = (*child)->Pid();
  }
  // Reaped: no zombie left under our pid.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ChildProcess, RefusesStdioDescriptorsAsRedirections) {
  // Descriptor 2 would become the child's stderr before being copied to fd 1, so Spawn rejects it
  // before starting anything.
  auto child = ChildProcess::Spawn("/bin/true", {}, {.stdoutFd = 2});
  EXPECT_EQ(child.status().code(), absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace vf::sys
