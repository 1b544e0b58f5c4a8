/*
 * Turns a set of signals into callbacks on one dedicated thread: Start opens a signalfd for the
 * set and a nonblocking eventfd, then the thread polls both, reading one signalfd_siginfo per
 * wakeup and passing its number to the callback. Stop writes the eventfd, which makes the thread
 * return, and joins it.
 */
#include "tools/sys/signal_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tools/sys/errno_status.h"

namespace vf::sys {

sigset_t SignalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  return set;
}

absl::Status BlockSignals(const sigset_t& set) {
  // pthread_sigmask returns its error instead of setting errno, so the code goes to strerror
  // directly.
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
    return absl::InternalError(std::string("pthread_sigmask: ") + std::strerror(err));
  return absl::OkStatus();
}

absl::Status SignalWatcher::Start(const sigset_t& set, std::function<void(int)> onSignal) {
  if (thread_.joinable()) return absl::FailedPreconditionError("signal watcher already started");
  signals_.Reset(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals_) return ErrnoStatus("signalfd");
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return ErrnoStatus("eventfd");
  onSignal_ = std::move(onSignal);
  thread_ = std::thread([this] { watch(); });
  return absl::OkStatus();
}

void SignalWatcher::Stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.Get(), &one, sizeof one);
  thread_.join();
}

void SignalWatcher::watch() {
  for (;;) {
    pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is checked before reading, so Stop ends the loop even while signals are
    // still pending.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    ssize_t n = ::read(signals_.Get(), &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    // A short read or any other failure ends the watcher thread.
    if (n != static_cast<ssize_t>(sizeof info)) return;
    onSignal_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace vf::sys
