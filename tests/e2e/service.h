#pragma once

// The service as a process, driven from a test like the media controller
// drives it: started from its build folder with an environment of the
// test's choosing, its standard output (JSON log lines and a few plain
// lines) and standard error read into memory, and the control API reached
// over gRPC on 127.0.0.1.
//
// The test process is made a child subreaper, so the workers of a service
// that has ended become its children: they are waited for (they end by
// their own ping watchdog) and reaped, and killed when they outlive a bound.

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nlohmann/json.hpp"
#include "vidforge/vidforge.grpc.pb.h"
#include "worker/process.h"

namespace vf::e2e {

using Ms = std::chrono::milliseconds;
using Env = std::map<std::string, std::string>;

// A port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();
// The first of `span` consecutive ports that were free a moment ago for
// both TCP and UDP on all interfaces (the output port range).
int FreePortRange(int span);
// True when `port` can be bound for TCP (listening) and UDP on all
// interfaces, as the service's port allocator tests it.
bool PortFreeEverywhere(int port);

// The ports of one service instance.
struct ServicePorts {
  int grpc = FreeTcpPort();
  int http = FreeTcpPort();
  int pprof = FreeTcpPort();
  int minUdp = FreePortRange(64);
  int maxUdp = minUdp + 64;
};

// A complete working environment for the service on loopback: no Consul,
// the media controller at `mkAddress`.
Env BaseEnv(const ServicePorts& ports, const std::string& mkAddress, int maxPingMs = 1500);

// Folder of the service binary (its workers start as "./pipeworker" there).
std::string ServiceDir();
// Makes later starts use the service binary in `dir` (another build, for a
// side-by-side comparison); empty goes back to this build's. Call it while
// no service is being started.
void UseServiceDir(const std::string& dir);

// One process of the service.
class Service {
 public:
  // Starts the service with `env` on top of this process's environment
  // (every variable the service reads is first removed from it, so only
  // `env` configures the service) and the command-line `args`. `fromFile`
  // names what an -env file in `args` sets, so that the test knows the
  // service's ports; `env` wins over it, as in the service.
  // With a `terminal` (a pseudo-terminal's device), the service runs in a
  // session of its own with that controlling terminal, as from a shell.
  // `dir` is its working directory (default: ServiceDir()).
  static std::unique_ptr<Service> Start(const Env& env, const std::vector<std::string>& args = {},
                                        const Env& fromFile = {}, const std::string& terminal = "",
                                        const std::string& dir = "");
  // Kills the service if it still runs, reaps it, then waits for its
  // orphaned workers (see ReapWorkers).
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t Pid() const { return proc_->Pid(); }

  // Waits until the control API serves (its start entry is logged) and the
  // HTTP port accepts connections. False when the service ended or the wait
  // timed out.
  bool WaitReady(Ms timeout = Ms(20000));

  std::string Stdout();
  std::string Stderr();
  bool WaitStdout(const std::string& part, Ms timeout);
  bool WaitStderr(const std::string& part, Ms timeout);

  // The JSON entries written so far (lines of standard output that parse
  // as JSON objects).
  std::vector<nlohmann::json> Entries();
  // Entries whose "msg" equals `msg`.
  std::vector<nlohmann::json> EntriesWithMsg(const std::string& msg);
  // Waits for an entry whose "msg" satisfies `pred`; returns it.
  std::optional<nlohmann::json> WaitEntry(const std::function<bool(const nlohmann::json&)>& pred,
                                          Ms timeout);
  std::optional<nlohmann::json> WaitMsg(const std::string& msg, Ms timeout);
  // Waits until `n` entries with this message exist.
  bool WaitMsgCount(const std::string& msg, size_t n, Ms timeout);

  void Signal(int sig);
  // Exit status (or minus the signal number) once the process has ended.
  std::optional<int> WaitExit(Ms timeout) { return proc_->WaitExit(timeout); }
  bool Running() { return proc_->Running(); }

  // Worker processes the service runs now.
  std::vector<pid_t> Workers() const;

  // How an orphaned worker ended.
  struct WorkerEnd {
    pid_t pid;
    int status;       // exit status, or minus the signal number
    bool killedHere;  // it outlived the wait and was killed by the test
  };
  // Waits until every orphaned worker (a "pipeworker" child of this test
  // process, left by a service that ended) has ended, up to `timeout`;
  // kills the rest. Reaps them all.
  static std::vector<WorkerEnd> ReapWorkers(Ms timeout);

  // Stub of the control API with a channel to 127.0.0.1:<GRPC_PORT>.
  vidforge::Vidforge::Stub& Api();

  const Env& Environment() const { return env_; }
  int Port(const std::string& variable) const { return std::stoi(env_.at(variable)); }

 private:
  Service() = default;

  std::unique_ptr<workertest::Process> proc_;
  Env env_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<vidforge::Vidforge::Stub> stub_;
};

// Processes whose parent is `parent` and whose command name is `comm`
// (zombies included).
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& comm);

// A pseudo-terminal: Device() is what a process opens as its terminal; what
// is written with Type reaches it as typed on a keyboard (Ctrl-C is "\x03").
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool Ok() const { return master_ >= 0; }
  const std::string& Device() const { return device_; }
  bool Type(const std::string& keys);

 private:
  int master_ = -1;
  std::string device_;
};

// A client context with a deadline of `timeout`.
std::unique_ptr<grpc::ClientContext> Ctx(Ms timeout = Ms(10000));

// An add request on loopback: `inCodec` in, `outCodec` out to the target.
vidforge::AddVideoOutputRequest AddRequest(const std::string& id, const std::string& eventId,
                                           int targetPort, vidforge::Codecs inCodec = vidforge::VP8,
                                           vidforge::Codecs outCodec = vidforge::VP8);

// Calls SetOutputLive for each id of the set every `period` on a thread of
// its own, until destroyed. Failures are counted, not reported.
class Pinger {
 public:
  Pinger(vidforge::Vidforge::Stub& api, Ms period);
  ~Pinger();
  void Add(const std::string& id);
  void Remove(const std::string& id);

 private:
  vidforge::Vidforge::Stub& api_;
  const Ms period_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> ids_;  // guarded by mu_
  bool stop_ = false;          // guarded by mu_
  std::thread thread_;
};

// A text line of `text` that contains `part`, or empty.
std::string LineWith(const std::string& text, const std::string& part);

}  // namespace vf::e2e
