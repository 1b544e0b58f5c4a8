#include "vidforge/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "absl/synchronization/mutex.h"
#include "configs/config.h"
#include "configs/env_file.h"
#include "tools/errors/status_format.h"
#include "tools/flags/flags.h"
#include "tools/logger/logger.h"
#include "tools/sys/signal_watcher.h"
#include "vidforge/app/consul_registration.h"
#include "vidforge/grpcClients/mk.h"
#include "vidforge/grpcServer/server.h"
#include "vidforge/router/profiling.h"
#include "vidforge/router/router.h"
#include "vidforge/transmanager/trans_manager.h"

namespace vf::app {

namespace {

void printLine(const std::string& text) {
  std::string line = text + "\n";
  [[maybe_unused]] auto n = ::write(1, line.data(), line.size());
}

// The termination signals: each one sent to the process starts the shutdown.
const sigset_t& shutdownSignals() {
  static const sigset_t set = sys::SignalSet({SIGTERM, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGSYS});
  return set;
}

// What the signal thread tells the main thread: the first signal starts the
// shutdown, a second one cuts it short.
class ShutdownRequest {
 public:
  explicit ShutdownRequest(logger::Logger log) : log_(std::move(log)) {}

  void OnSignal(int sig) {
    std::lock_guard lock(mu_);
    if (first_ == 0) {
      first_ = sig;
      cv_.notify_all();
      return;
    }
    log_.Warn("second signal during shutdown, sig = {}: ending now without waiting for outputs",
              SignalDescription(sig));
    hurry_.request_stop();
  }

  // Blocks until the first signal; returns it.
  int Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return first_ != 0; });
    return first_;
  }

  std::stop_token Hurry() const { return hurry_.get_token(); }

 private:
  logger::Logger log_;
  std::mutex mu_;
  std::condition_variable cv_;
  int first_ = 0;  // guarded by mu_
  std::stop_source hurry_;
};

}  // namespace

const char* SignalDescription(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGSEGV:
      return "segmentation fault";
    case SIGBUS:
      return "bus error";
    case SIGILL:
      return "illegal instruction";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal";
  }
}

int Run(int argc, char** argv) {
  // Before anything starts a thread: every thread inherits the blocked set,
  // and only the signal thread below takes those signals.
  if (auto st = sys::BlockSignals(shutdownSignals()); !st.ok())
    logger::PlainFatal(std::string(st.message()));
  // The system's abseil checks every mutex acquisition for lock-order cycles
  // (it is built that way); gRPC takes many mutexes per call, and the check
  // costs CPU on every one of them.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  flags::FlagSet flagSet("vidforge");
  std::string* envPath = flagSet.String("env", "", "env for use");
  flagSet.ParseOrExit(argc, argv);

  if (!envPath->empty()) {
    printLine("env is used " + *envPath);
    if (auto st = configs::LoadEnvFile(*envPath); !st.ok()) {
      printLine("env parse err " + std::string(st.message()));
      ::_exit(255);
    }
  }
  const char* version = std::getenv("VIDFORGE_VERSION");
  printLine(std::string("version: ") + (version ? version : ""));

  // The configuration lives for the whole process: every component keeps a
  // reference to it, and the process ends without unwinding this frame.
  static configs::Config config = configs::NewConfig();
  if (auto st = configs::BindEnv(config); !st.ok()) logger::PlainFatal(std::string(st.message()));

  logger::LoggerOptions options;
  options.Level = logger::LevelFromConfig(config.LogLevel);
  options.UDPAddress = config.LogUDP;
  auto built = logger::NewLogger(options);
  if (!built.ok()) logger::PlainFatal(std::string(built.status().message()));
  const logger::Logger log = *built;

  auto netAddr =
      configs::NetAddrOfInterface(config.NetInterfaceName, {config.NetInterfaceAddrIndex});
  if (!netAddr.ok()) logger::PlainFatal(std::string(netAddr.status().message()));
  config.NetAddr = *netAddr;

  std::shared_ptr<consul::Consul> consulHandle;
  if (config.ConsulEnabled) {
    auto reg = registerService(log, config);
    if (!reg.ok()) log.Fatal("{}", reg.status());
    consulHandle = *reg;
    log.With({{"consul-service-instance", "registered"}}).Info("");
  }

  const std::string host = grpcServer::ListenerHost(config);

  // The listener tasks run for the life of the process.
  static auto profiling = router::NewProfilingServer();
  static std::jthread profilingTask([&log, host] {
    if (!profiling->Start(fmt::format("{}:{}", host, config.PprofPort)).ok())
      log.Error("error start pprof");
  });

  auto httpRouter = router::NewRouter(log, config);
  if (!httpRouter.ok()) log.Fatal("{}", httpRouter.status());
  static std::unique_ptr<router::Router> http = std::move(*httpRouter);
  static std::jthread httpTask([&log, host] {
    auto st = http->Start(fmt::format("{}:{}", host, config.HTTPPort));
    log.Fatal("{}", st);
  });

  auto mk = grpcClients::NewMKClient(config);
  if (!mk.ok()) log.Fatal("app - Run - can't init mk grpc client: {}", mk.status());

  // Like the listeners, the output table and the control API live until the
  // process ends: returning from here unwinds nothing they use.
  auto newManager = transmanager::NewTransManager(log, config, *mk);
  if (!newManager.ok()) logger::PlainFatal(std::string(newManager.status().message()));
  static std::unique_ptr<transmanager::TransManager> manager = std::move(*newManager);
  static std::unique_ptr<grpcServer::ControlApiServer> server =
      grpcServer::NewControlApiServer(log, config, *manager);

  // The signal thread runs from before the control API serves, so a signal
  // that arrives meanwhile is not lost.
  ShutdownRequest shutdown(log);
  sys::SignalWatcher signals;
  if (auto st = signals.Start(shutdownSignals(), [&](int sig) { shutdown.OnSignal(sig); });
      !st.ok())
    logger::PlainFatal(std::string(st.message()));

  if (auto st = server->Start(); !st.ok()) logger::PlainFatal(std::string(st.message()));

  const int sig = shutdown.Wait();
  log.Info("vidforge graceful down, sig = {}", SignalDescription(sig));
  if (consulHandle) DeregisterInstance(log, config, *consulHandle);
  // The removal notices go out in parallel, each bounded by the
  // controller's deadline; a second signal stops the wait.
  const auto wait = std::chrono::seconds(config.GRPCDefaultTimeoutSec) + std::chrono::seconds(1);
  if (!manager->StopAll(true, wait, shutdown.Hurry()))
    log.Warn("shutdown: not every output ended in time; their workers were killed");
  // The listeners and the outputs' tasks still run on their threads: main
  // ends the process without unwinding them.
  return 0;
}

}  // namespace vf::app
