#include "vidforge/app/app.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "configs/config.h"
#include "configs/env_file.h"
#include "tools/errors/status_format.h"
#include "tools/flags/flags.h"
#include "tools/logger/logger.h"
#include "tools/sys/signal_watcher.h"
#include "tools/sys/write_all.h"
#include "tools/version/version.h"
#include "vidforge/app/consul_registration.h"
#include "vidforge/capacity/idle.h"
#include "vidforge/capacity/ledger.h"
#include "vidforge/capacity/load_gate.h"
#include "vidforge/grpcClients/mk.h"
#include "vidforge/grpcServer/server.h"
#include "vidforge/router/cpu_profiler.h"
#include "vidforge/router/profiling.h"
#include "vidforge/router/router.h"
#include "vidforge/transcoder/transcoder.h"
#include "vidforge/transmanager/trans_manager.h"

namespace vf::app {

namespace {

void printLine(const std::string& text) {
  std::string line = text + "\n";
  [[maybe_unused]] auto n = ::write(1, line.data(), line.size());
}

void writeAll(int fd, std::string_view text) { (void)sys::WriteAll(fd, text); }

// The -h text: the flags, how the service finds its settings and its worker,
// and every setting as the configuration's own table has it.
std::string helpText(const flags::FlagSet& flagSet) {
  std::string out = flagSet.Usage();
  out +=
      "\nvidforge reads its settings from the environment; -env=FILE adds those of an\n"
      "environment file (a variable already in the environment wins). It starts its\n"
      "workers as ./pipeworker, relative to the working directory.\n"
      "\nSettings (name, default, meaning):\n";
  const std::vector<configs::Setting> settings = configs::Settings();
  size_t nameWidth = 0;
  size_t defaultWidth = 0;
  for (const auto& s : settings) {
    nameWidth = std::max(nameWidth, s.variable.size());
    defaultWidth = std::max(defaultWidth, configs::DefaultText(s).size());
  }
  for (const auto& s : settings) {
    out += fmt::format("  {:<{}}  {:<{}}  {}\n", s.variable, nameWidth, configs::DefaultText(s),
                       defaultWidth, s.meaning);
  }
  return out;
}

// -version: the version text the service would start with (after -env),
// and what it says about the deployment. 0 when there is one, 1 without.
int printVersion(const std::string& envPath) {
  if (!envPath.empty()) {
    if (auto st = configs::LoadEnvFile(envPath); !st.ok()) {
      printLine("env parse err " + std::string(st.message()));
      return 255;
    }
  }
  const char* text = std::getenv("VIDFORGE_VERSION");
  printLine(std::string("version: ") + (text ? text : ""));
  if (text == nullptr || *text == '\0') {
    writeAll(2, "VIDFORGE_VERSION is not set\n");
    return 1;
  }
  const version::ServiceInfo info = version::NewServiceInfo(text);
  printLine("stand: " + info.Stand);
  printLine("number: " + (info.Version.isEmpty() ? std::string("none") : info.Version.String()));
  return 0;
}

// The signals the signal thread takes: the termination set, and SIGUSR1,
// which starts a drain.
const sigset_t& watchedSignals() {
  static const sigset_t set =
      sys::SignalSet({SIGTERM, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGSYS, SIGUSR1});
  return set;
}

// What the other threads tell the main thread: the first termination signal
// starts the shutdown, a second one cuts it short; a lost listener ends the
// process. A drain request (SIGUSR1, POST "/drain") wakes it once to start
// the drain, and the end of the last output once more to finish it.
class ShutdownRequest {
 public:
  explicit ShutdownRequest(logger::Logger log) : log_(std::move(log)) {}

  // Why the main thread wakes: a signal, or the loss of a listener.
  struct Reason {
    int sig = 0;
    absl::Status lost;
    std::string drainBy;  // who asked for the drain, when that is the reason
    bool drained = false;
  };

  void OnDrainRequest(std::string by) {
    std::lock_guard lock(mu_);
    if (!drainBy_.empty()) return;
    drainBy_ = std::move(by);
    cv_.notify_all();
  }

  void OnDrained() {
    std::lock_guard lock(mu_);
    drained_ = true;
    cv_.notify_all();
  }

  void OnListenerLost(absl::Status st) {
    std::lock_guard lock(mu_);
    if (first_ != 0 || !lost_.ok()) return;
    lost_ = st.ok() ? absl::UnknownError("listener ended") : std::move(st);
    cv_.notify_all();
  }

  void OnSignal(int sig) {
    if (sig == SIGUSR1) {
      OnDrainRequest(fmt::format("sig = {}", SignalDescription(sig)));
      return;
    }
    std::lock_guard lock(mu_);
    if (first_ == 0 && lost_.ok()) {
      first_ = sig;
      cv_.notify_all();
      return;
    }
    if (first_ == 0) return;  // the process is ending already
    log_.Warn("second signal during shutdown, sig = {}: ending now without waiting for outputs",
              SignalDescription(sig));
    hurry_.request_stop();
  }

  // Blocks until the first signal, a lost listener, a drain request not yet
  // returned, or the end of the drain.
  Reason Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return first_ != 0 || !lost_.ok() || drained_ || (!drainBy_.empty() && !drainTaken_);
    });
    if (first_ != 0 || !lost_.ok()) return {first_, lost_, "", false};
    if (drained_) return {0, absl::OkStatus(), "", true};
    drainTaken_ = true;
    return {0, absl::OkStatus(), drainBy_, false};
  }

  std::stop_token Hurry() const { return hurry_.get_token(); }

 private:
  logger::Logger log_;
  std::mutex mu_;
  std::condition_variable cv_;
  int first_ = 0;            // guarded by mu_
  absl::Status lost_;        // guarded by mu_
  std::string drainBy_;      // guarded by mu_
  bool drainTaken_ = false;  // guarded by mu_
  bool drained_ = false;     // guarded by mu_
  std::stop_source hurry_;
};

// Every output starts this worker; without the check, a missing or
// non-executable one shows only when the first output fails. The service
// still starts: the control API and the health check stay useful.
void checkWorker(const logger::Logger& log, const std::string& path) {
  struct stat st {};
  const char* why = nullptr;
  if (::stat(path.c_str(), &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    why = "not an executable file";
  }
  if (why != nullptr) log.Error("worker executable {} cannot be started: {}", path, why);
}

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
    case SIGUSR1:
      return "user defined signal 1";
    default:
      return "signal";
  }
}

int Run(int argc, char** argv) {
  // Every way out of the process is decided here: start-up failures return
  // 255 (environment file), 2 (command line) or 1 (the rest) after their
  // line; a lost listener returns 1; the shutdown returns 0.
  //
  // CPU profiles are taken on request only (the profiling listener), never
  // by the profiler library's own variables.
  router::CpuProfiler::StopLoadTimeProfile();
  // Before anything starts a thread: every thread inherits the blocked set,
  // and only the signal thread below takes those signals.
  if (auto st = sys::BlockSignals(watchedSignals()); !st.ok()) {
    logger::PlainPrint(std::string(st.message()));
    return 1;
  }
  // The system's abseil checks every mutex acquisition for lock-order cycles
  // (it is built that way); gRPC takes many mutexes per call, and the check
  // costs CPU on every one of them.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  flags::FlagSet flagSet("vidforge");
  std::string* envPath = flagSet.String("env", "", "env for use");
  bool* showVersion = flagSet.Bool(
      "version", false, "print the version text (VIDFORGE_VERSION, after -env) and exit");
  switch (flagSet.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case flags::FlagSet::Outcome::Ok:
      break;
    case flags::FlagSet::Outcome::Help:
      writeAll(1, helpText(flagSet));
      return 0;
    case flags::FlagSet::Outcome::Error:
      writeAll(2, flagSet.Error() + "\n" + flagSet.Usage());
      return 2;
  }
  if (*showVersion) return printVersion(*envPath);

  if (!envPath->empty()) {
    printLine("env is used " + *envPath);
    if (auto st = configs::LoadEnvFile(*envPath); !st.ok()) {
      printLine("env parse err " + std::string(st.message()));
      return 255;
    }
  }
  const char* version = std::getenv("VIDFORGE_VERSION");
  printLine(std::string("version: ") + (version ? version : ""));

  // The configuration, the logger and what the listener threads use live for
  // the whole process: main ends it without unwinding them.
  static configs::Config config = configs::NewConfig();
  if (auto st = configs::BindEnv(config); !st.ok()) {
    logger::PlainPrint(std::string(st.message()));
    return 1;
  }
  // The control API's certificates load with the settings, so a partial or
  // unreadable TLS setting ends the process before anything has started.
  auto controlCredentials = grpcServer::NewControlApiCredentials(config);
  if (!controlCredentials.ok()) {
    logger::PlainPrint(std::string(controlCredentials.status().message()));
    return 1;
  }

  logger::LoggerOptions options;
  options.Level = logger::LevelFromConfig(config.LogLevel);
  options.UDPAddress = config.LogUDP;
  auto built = logger::NewLogger(options);
  if (!built.ok()) {
    logger::PlainPrint(std::string(built.status().message()));
    return 1;
  }
  static const logger::Logger log = *built;

  auto netAddr =
      configs::NetAddrOfInterface(config.NetInterfaceName, {config.NetInterfaceAddrIndex});
  if (!netAddr.ok()) {
    logger::PlainPrint(std::string(netAddr.status().message()));
    return 1;
  }
  config.NetAddr = *netAddr;
  checkWorker(log, transcoder::Options{}.pathToProcess);

  std::shared_ptr<consul::Consul> consulHandle;
  if (config.ConsulEnabled) {
    auto reg = registerService(log, config);
    if (!reg.ok()) {
      log.FatalEntry("{}", reg.status());
      return 1;
    }
    consulHandle = *reg;
    log.With({{"consul-service-instance", "registered"}}).Info("");
  }

  static ShutdownRequest shutdown(log);
  const std::string host = grpcServer::ListenerHost(config);

  // The listener tasks run for the life of the process. The admin listener
  // (outputs, drain, profiles) has no login: it binds its own address,
  // loopback unless the settings say otherwise, not the public one.
  static auto profiling = router::NewProfilingServer();
  profiling->OnDrain([] { shutdown.OnDrainRequest("request"); });
  static std::jthread profilingTask([] {
    if (!profiling->Start(fmt::format("{}:{}", config.AdminBindAddress, config.PprofPort)).ok())
      log.Error("error start pprof");
  });

  auto httpRouter = router::NewRouter(log, config);
  if (!httpRouter.ok()) {
    log.FatalEntry("{}", httpRouter.status());
    return 1;
  }
  static std::unique_ptr<router::Router> http = std::move(*httpRouter);

  // Admission control, off unless set: the ledger books each new output's
  // CPU cost against MAX_CPU_COST; "/ping" says busy past the warning share
  // or while the machine's CPU idle is below its floor.
  static std::shared_ptr<capacity::Ledger> ledger;
  if (config.MaxCpuCost > 0) {
    ledger = std::make_shared<capacity::Ledger>(config.MaxCpuCost, config.CpuCostWarningShare,
                                                capacity::ExportCostGauges);
  }
  static std::shared_ptr<capacity::IdleSampler> idle;
  if (config.CpuIdleFloorPercent > 0) {
    idle = std::make_shared<capacity::IdleSampler>();
    idle->Start(std::chrono::seconds(1));
  }
  if (ledger || idle) {
    static capacity::LoadGate gate(log, ledger, idle, config.CpuIdleFloorPercent);
    http->SetBusyCheck([] { return gate.Busy(); });
    log.Info("admission: capacity {} cores, /ping busy past {} of it or below {}% CPU idle",
             config.MaxCpuCost, config.CpuCostWarningShare, config.CpuIdleFloorPercent);
  }
  static std::jthread httpTask([host] {
    shutdown.OnListenerLost(http->Start(fmt::format("{}:{}", host, config.HTTPPort)));
  });

  auto mk = grpcClients::NewMKClient(config);
  if (!mk.ok()) {
    log.FatalEntry("app - Run - can't init mk grpc client: {}", mk.status());
    return 1;
  }

  // Like the listeners, the output table and the control API live until the
  // process ends: returning from here unwinds nothing they use.
  transmanager::Options managerOptions;
  managerOptions.capacity = ledger;
  auto newManager = transmanager::NewTransManager(log, config, *mk, std::move(managerOptions));
  if (!newManager.ok()) {
    logger::PlainPrint(std::string(newManager.status().message()));
    return 1;
  }
  static std::unique_ptr<transmanager::TransManager> manager = std::move(*newManager);
  static std::unique_ptr<grpcServer::ControlApiServer> server =
      grpcServer::NewControlApiServer(log, config, *manager, *std::move(controlCredentials));

  // The signal thread runs from before the control API serves, so a signal
  // that arrives meanwhile is not lost.
  sys::SignalWatcher signals;
  if (auto st = signals.Start(watchedSignals(), [](int sig) { shutdown.OnSignal(sig); });
      !st.ok()) {
    logger::PlainPrint(std::string(st.message()));
    return 1;
  }

  if (auto st = server->Start(); !st.ok()) {
    logger::PlainPrint(std::string(st.message()));
    return 1;
  }

  // A drain lets the running outputs end on their own: the instance leaves
  // Consul's healthy set at once (health NOT_SERVING, "/ping" 503), refuses
  // new outputs, and goes when the last one has ended. A termination signal
  // meanwhile runs the normal shutdown.
  ShutdownRequest::Reason reason;
  for (;;) {
    reason = shutdown.Wait();
    if (!reason.lost.ok()) {
      log.FatalEntry("{}", reason.lost);
      return 1;
    }
    if (reason.sig != 0) break;
    if (reason.drained) {
      log.Info("vidforge drain done: every output has ended");
      if (consulHandle) DeregisterInstance(log, config, *consulHandle);
      return 0;
    }
    server->SetServing(false);
    http->SetDraining();
    log.Info("vidforge drain, {}: no new outputs; running ones continue until they end",
             reason.drainBy);
    manager->Drain([] { shutdown.OnDrained(); });
  }
  // Health turns first, so that whoever reads the line below finds the
  // instance already out of service.
  server->SetServing(false);
  log.Info("vidforge graceful down, sig = {}", SignalDescription(reason.sig));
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
