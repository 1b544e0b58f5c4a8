#pragma once

#include <sys/types.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "tools/sys/unique_fd.h"

namespace vf::sys {

// How a child process ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` holds its status
  int code = 0;         // 0..255 when `exited`
  int signal = 0;       // the signal that ended it when not `exited`

  bool Success() const { return exited && code == 0; }
  // "exit status 33" or "signal 9 (Killed)".
  std::string ToString() const;
};

// Both ends of a pipe, opened close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
absl::StatusOr<Pipe> MakePipe();

// One child process started from an argument vector (no shell). The child
// gets the given environment (the parent's when none is given), the parent's
// working directory, /dev/null as standard
// input, the given descriptors (or /dev/null) as standard output and error,
// an empty signal mask with every signal at its default action, and no other
// descriptor of the parent: everything from 3 up is closed before the exec.
//
// Signals go through a pidfd, so a process that has already been reaped is
// never signalled (its pid may belong to someone else by then). Exactly one
// thread calls Wait; Kill may be called from any thread at any time. The
// object must outlive that Wait call; its destructor kills and reaps a child
// that nobody waited for, so no zombie is left behind.
class ChildProcess {
 public:
  struct Options {
    // Descriptors that become the child's fd 1 and fd 2; -1 means /dev/null.
    // They must be 3 or above; the caller keeps them and closes its copies.
    int stdoutFd = -1;
    int stderrFd = -1;
    // The child's whole environment, "NAME=value" each; the parent's when
    // unset.
    std::optional<std::vector<std::string>> environment = std::nullopt;
  };

  static absl::StatusOr<std::unique_ptr<ChildProcess>> Spawn(const std::string& path,
                                                             const std::vector<std::string>& args,
                                                             const Options& options);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t Pid() const noexcept { return pid_; }

  // Sends `sig`; fails with "No such process" once the child has been reaped.
  absl::Status Kill(int sig = SIGKILL);

  // Blocks until the child ends, reaps it and returns how it ended. Later
  // calls return the same status at once.
  ExitStatus Wait();

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  const pid_t pid_;
  const UniqueFd pidfd_;
  bool reaped_ = false;  // touched only by the waiting thread (and the destructor)
  ExitStatus status_;
};

}  // namespace vf::sys
