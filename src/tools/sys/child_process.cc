/*
 * Starts a program through posix_spawn with fixed standard descriptors, a reset signal state and
 * nothing else inherited from the parent, then ties it to a pidfd used for both signalling and
 * waiting. Spawn builds the attribute and file-action objects inside a SpawnSetup so every early
 * return releases them, and returns a ChildProcess only once the pidfd exists. Wait records the
 * outcome in reaped_ and status_, and the destructor uses that flag to kill and reap a child
 * nobody waited for.
 */
#include "tools/sys/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/sys/errno_status.h"

extern char** environ;

namespace vf::sys {
namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The null siginfo and zero flags make this behave like kill() aimed at the process the descriptor
// refers to, not at whatever holds its pid.
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // Each flag is set only after the matching init succeeded, so the destructor never destroys an
  // object that was never initialized.
  bool attrInit = false;
  bool actionsInit = false;
  ~SpawnSetup() {
    if (actionsInit) posix_spawn_file_actions_destroy(&actions);
    if (attrInit) posix_spawnattr_destroy(&attr);
  }
};

// A non-negative fd is duplicated onto target; -1 opens /dev/null there instead, read-only for
// standard input and write-only for output and error, as the callers pass.
absl::Status redirect(posix_spawn_file_actions_t* actions, int fd, int target, int nullFlags) {
  int err = fd >= 0 ? posix_spawn_file_actions_adddup2(actions, fd, target)
                    : posix_spawn_file_actions_addopen(actions, target, "/dev/null", nullFlags, 0);
  if (err != 0) return ErrnoStatus("posix_spawn_file_actions", err);
  return absl::OkStatus();
}

}  // namespace

std::string ExitStatus::ToString() const {
  if (exited) return "exit status " + std::to_string(code);
  return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

absl::StatusOr<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoStatus("pipe2");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

absl::StatusOr<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(
    const std::string& path, const std::vector<std::string>& args, const Options& options) {
  // A descriptor below 3 would be overwritten by the redirections before it
  // is copied into place.
  if ((options.stdoutFd >= 0 && options.stdoutFd < 3) ||
      (options.stderrFd >= 0 && options.stderrFd < 3))
    return absl::InvalidArgumentError("child output descriptors must be 3 or above");

  SpawnSetup s;
  int err = posix_spawnattr_init(&s.attr);
  if (err != 0) return ErrnoStatus("posix_spawnattr_init", err);
  s.attrInit = true;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // SETSIGMASK with an empty set drops any mask inherited from the spawning thread, and SETSIGDEF
  // with a full set returns every signal, including ones the parent ignores, to its default action
  // in the child.
  err = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (err == 0) err = posix_spawnattr_setsigmask(&s.attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (err != 0) return ErrnoStatus("posix_spawnattr", err);

  err = posix_spawn_file_actions_init(&s.actions);
  if (err != 0) return ErrnoStatus("posix_spawn_file_actions_init", err);
  s.actionsInit = true;
  if (auto st = redirect(&s.actions, -1, 0, O_RDONLY); !st.ok()) return st;
  if (auto st = redirect(&s.actions, options.stdoutFd, 1, O_WRONLY); !st.ok()) return st;
  if (auto st = redirect(&s.actions, options.stderrFd, 2, O_WRONLY); !st.ok()) return st;
  // File actions run in order, so this comes after the dup2s: the copies at 0..2 survive while the
  // originals (3 or above, as checked earlier) and every other parent descriptor are closed.
  err = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (err != 0) return ErrnoStatus("posix_spawn_file_actions_addclosefrom_np", err);

  std::vector<char*> argv;
  // Room for the path as argv[0], each argument and the terminating null.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  if (options.environment) {
    envp.reserve(options.environment->size() + 1);
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  err = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(),
                    options.environment ? envp.data() : environ);
  if (err != 0) return ErrnoStatus("start " + path, err);

  // Nobody else reaps our children, so the pid still names this child here,
  // even if it has already ended.
  UniqueFd pidfd(pidfdOpen(pid));
  if (!pidfd) {
    // Saved before kill and waitpid can overwrite errno.
    int openErr = errno;
    ::kill(pid, SIGKILL);
    int status;
    // Retried only on EINTR, so the child that cannot be handed out is still reaped and leaves no
    // zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ErrnoStatus("pidfd_open", openErr);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(pidfd)));
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    (void)Kill(SIGKILL);
    Wait();
  }
}

absl::Status ChildProcess::Kill(int sig) {
  if (pidfdSendSignal(pidfd_.Get(), sig) != 0)
    return ErrnoStatus("kill " + std::to_string(pid_), errno);
  return absl::OkStatus();
}

ExitStatus ChildProcess::Wait() {
  if (reaped_) return status_;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    // Waits on exactly this child through its descriptor; with only WEXITED, a stopped or
    // continued child does not end the wait.
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.Get()), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Not our child any more (someone else reaped it): report it as killed.
    status_ = ExitStatus{false, 0, SIGKILL};
  } else if (info.si_code == CLD_EXITED) {
    // si_status holds the exit code when the child exited and the signal number otherwise, hence
    // the two branches.
    status_ = ExitStatus{true, info.si_status, 0};
  } else {
    status_ = ExitStatus{false, 0, info.si_status};
  }
  reaped_ = true;
  return status_;
}

}  // namespace vf::sys
