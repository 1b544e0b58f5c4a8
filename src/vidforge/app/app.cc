#include "vidforge/app/app.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "absl/synchronization/mutex.h"
#include "configs/config.h"
#include "configs/env_file.h"
#include "tools/flags/flags.h"
#include "tools/logger/logger.h"
#include "vidforge/app/consul_registration.h"
#include "vidforge/grpcClients/mk.h"
#include "vidforge/grpcServer/server.h"
#include "vidforge/router/profiling.h"
#include "vidforge/router/router.h"

namespace vf::app {

namespace {

void printLine(const std::string& text) {
  std::string line = text + "\n";
  [[maybe_unused]] auto n = ::write(1, line.data(), line.size());
}

}  // namespace

int Run(int argc, char** argv) {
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
    if (!reg.ok()) log.Fatal("{}", std::string(reg.status().message()));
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
  if (!httpRouter.ok()) log.Fatal("{}", std::string(httpRouter.status().message()));
  static std::unique_ptr<router::Router> http = std::move(*httpRouter);
  static std::jthread httpTask([&log, host] {
    auto st = http->Start(fmt::format("{}:{}", host, config.HTTPPort));
    log.Fatal("{}", std::string(st.message()));
  });

  auto mk = grpcClients::NewMKClient(config);
  if (!mk.ok())
    log.Fatal("app - Run - can't init mk grpc client: {}", std::string(mk.status().message()));

  transmanager::Options managerOptions;
  if (consulHandle) {
    managerOptions.deregister = [log, consulHandle] {
      DeregisterInstance(log, config, *consulHandle);
    };
  }
  auto server = grpcServer::NewServer(log, config, *mk, std::move(managerOptions));
  if (!server.ok()) logger::PlainFatal(std::string(server.status().message()));

  if (auto st = (*server)->Start(); !st.ok()) logger::PlainFatal(std::string(st.message()));
  ::_exit(0);
}

}  // namespace vf::app
