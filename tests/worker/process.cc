/*
 * Starts a child program with posix_spawn, with its standard output and error each sent into a
 * pipe, and keeps two reader threads appending whatever arrives to in-memory strings under one
 * mutex. Each append, and each reader reaching end of file, wakes a shared condition variable,
 * which the Wait methods block on until their text or size shows up or the timeout passes.
 * WaitExit polls waitpid without blocking, records the status once, and then gives the readers up
 * to two seconds to finish. The destructor kills and reaps a child that WaitExit never saw end,
 * then joins both readers.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace vf::workertest {

std::unique_ptr<Process> Process::Start(const std::string& path,
                                        const std::vector<std::string>& args) {
  Spawn spawn;
  spawn.path = path;
  spawn.args = args;
  return Start(spawn);
}

std::unique_ptr<Process> Process::Start(const Spawn& spawn) {
  // argv[0] is `argv0` when set, else `path`; argv points into argStrings, so those strings must
  // live until posix_spawn has returned.
  std::vector<std::string> argStrings{spawn.argv0.empty() ? spawn.path : spawn.argv0};
  argStrings.insert(argStrings.end(), spawn.args.begin(), spawn.args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  // With no `env`, envp stays empty and the child gets this process's `environ` as it is at spawn
  // time.
  if (spawn.env) {
    envStrings = *spawn.env;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these pipes out of every other child; dup2 in the child clears the flag on the
  // copies at descriptors 1 and 2.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error("pipe2");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // addchdir_np and addclosefrom_np are glibc extensions; the file actions run in the order they
  // were added.
  if (!spawn.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spawn.dir.c_str());
  // Opened after the new session began: the first terminal a session
  // leader opens becomes its controlling terminal.
  if (!spawn.terminal.empty())
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, spawn.terminal.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
  // Closes every descriptor from 3 up in the child, including the original pipe ends already
  // duplicated onto 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and every signal at its default action, whatever this
  // process blocks or ignores.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (!spawn.terminal.empty()) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::unique_ptr<Process> p(new Process());
  // Taken just before spawning, so StartedAt is never later than the child's real start.
  p->started_ = std::chrono::steady_clock::now();
  int rc = ::posix_spawn(&p->pid_, spawn.path.c_str(), &fa, &attr, argv.data(),
                         spawn.env ? envp.data() : environ);
  // The parent then drops its write ends; the read ends reach end of file only when the child and
  // any descendant holding them close them, which is what ends the readers.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("posix_spawn " + spawn.path);
  }
  // The reader threads hold a raw pointer; the destructor joins them before any member is
  // destroyed.
  Process* raw = p.get();
  p->outReader_ = std::thread([raw, fd = outPipe[0]] { raw->readInto(fd, raw->out_); });
  p->errReader_ = std::thread([raw, fd = errPipe[0]] { raw->readInto(fd, raw->err_); });
  return p;
}

// Reads until end of file or a read error other than EINTR. Each chunk is appended under mu_ and
// all waiters are woken; at the end it closes its descriptor and counts itself in readersDone_,
// which WaitExit waits to reach 2.
void Process::readInto(int fd, std::string& out) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    out.append(buf, size_t(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  ++readersDone_;
  cv_.notify_all();
}

Process::~Process() {
  // status_ is set only by WaitExit; without it the child may still run, so it is killed and
  // reaped here. The joins below can still wait on a descendant that keeps a pipe open.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  // The pipes reach end of file once the child (and its inheritors) are gone.
  outReader_.join();
  errReader_.join();
}

bool Process::WaitStdout(const std::string& part, Ms timeout) {
  std::unique_lock lock(mu_);
  // The predicate is checked before any wait, so text already there returns true at once; each
  // wake-up searches the whole buffer again.
  return cv_.wait_for(lock, timeout, [&] { return out_.find(part) != std::string::npos; });
}

bool Process::WaitStderr(const std::string& part, Ms timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return err_.find(part) != std::string::npos; });
}

bool Process::WaitStdoutBeyond(size_t size, Ms timeout) {
  std::unique_lock lock(mu_);
  // Meant to wait for new output: pass the size of an earlier Stdout() result.
  return cv_.wait_for(lock, timeout, [&] { return out_.size() > size; });
}

std::string Process::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<int> Process::WaitExit(Ms timeout) {
  // Polls every 5 ms instead of a blocking waitpid so the timeout holds; Ms(0) makes one
  // non-blocking check.
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child exiting with 3 gives 3; one killed by SIGKILL (9) gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      // The child is gone; what it wrote is still in the pipes. Let the
      // readers take it in (a descendant holding a pipe open bounds the wait).
      std::unique_lock lock(mu_);
      // The wait result is ignored: after two seconds the status is returned even if a reader is
      // still open.
      cv_.wait_for(lock, Ms(2000), [&] { return readersDone_ == 2; });
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(Ms(5));
  }
  return status_;
}

// Reaps the child if it has ended, after which Signal sends nothing.
bool Process::Running() { return !WaitExit(Ms(0)).has_value(); }

void Process::Signal(int sig) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (!status_) ::kill(pid_, sig);
}

}  // namespace vf::workertest
