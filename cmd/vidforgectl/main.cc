// Entry of vidforgectl, the command-line client of the vidforge control API.

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "ctl.h"

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are blocked before any gRPC thread exists, so every
  // thread inherits the mask and the signals stay pending until the waiter
  // between two rounds of a repeated command takes them: a repeated command
  // then ends after its current round, with that round's result.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  vf::vidforgectl::Io io{std::cout, std::cerr, [&stopSignals](std::chrono::milliseconds wait) {
                           const auto deadline = std::chrono::steady_clock::now() + wait;
                           for (;;) {
                             const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 deadline - std::chrono::steady_clock::now());
                             if (left.count() <= 0) return true;
                             timespec ts{};
                             ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
                             ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
                             if (sigtimedwait(&stopSignals, nullptr, &ts) >= 0) return false;
                             if (errno == EAGAIN) return true;
                             // EINTR: another signal came in; wait for the rest.
                           }
                         }};
  return vf::vidforgectl::Run(args, io);
}
