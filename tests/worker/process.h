#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vf::workertest {

using Ms = std::chrono::milliseconds;

// How to start a child process.
struct Spawn {
  std::string path;               // the program to run
  std::vector<std::string> args;  // the arguments after the program name
  std::string argv0;              // the program name it sees; `path` when empty
  std::string dir;                // its working folder; ours when empty
  // Its whole environment as "NAME=value" entries; ours when unset.
  std::optional<std::vector<std::string>> env;
  // A terminal device: the child starts a session of its own, and the
  // terminal becomes its controlling terminal and standard input.
  std::string terminal;
};

// A child process with its standard output and error read into memory by
// two threads. The destructor kills the child if it still runs, reaps it and
// joins the readers.
class Process {
 public:
  // Starts `path` with `args` (the arguments after the program name).
  static std::unique_ptr<Process> Start(const std::string& path,
                                        const std::vector<std::string>& args);
  static std::unique_ptr<Process> Start(const Spawn& spawn);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard output (error) contains `part`; false on timeout.
  bool WaitStdout(const std::string& part, Ms timeout);
  bool WaitStderr(const std::string& part, Ms timeout);
  // Waits until standard output is longer than `size` bytes; false on timeout.
  bool WaitStdoutBeyond(size_t size, Ms timeout);
  std::string Stdout();
  std::string Stderr();
  // The exit status (or minus the signal number) once the child has ended,
  // or nothing when it still runs after `timeout`.
  std::optional<int> WaitExit(Ms timeout);
  bool Running();
  // True once WaitExit has seen the child end (its pid may be reused since).
  bool Reaped() const { return status_.has_value(); }
  // Sends `sig` unless the child has been reaped.
  void Signal(int sig);
  std::chrono::steady_clock::time_point StartedAt() const { return started_; }
  pid_t Pid() const { return pid_; }

 private:
  Process() = default;
  void readInto(int fd, std::string& out);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point started_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  int readersDone_ = 0;    // guarded by mu_
  std::thread outReader_, errReader_;
};

}  // namespace vf::workertest
