#include "pipeworker/app/app.h"

#include <gst/gst.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "absl/synchronization/mutex.h"
#include "pipeworker/app/memory_limit.h"
#include "pipeworker/app/syscall_filter.h"
#include "pipeworker/pipeworker/pipeworker.h"
#include "tools/flags/flags.h"
#include "tools/logger/logger.h"
#include "tools/sys/write_all.h"
#include "tools/workerproto/picture_bound.h"
#include "tools/workerproto/worker_secret.h"

namespace vf::pipeworker_app {
namespace {

// One unbuffered write, so nothing is lost to the immediate exits.
void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)sys::WriteAll(STDOUT_FILENO, line);
}

// Takes the output's secret out of the environment: copies it, wipes its
// text where the kernel shows the process's environment (/proc/PID/environ
// reads the original block, which unsetenv leaves as it is) and removes the
// variable, so nothing this process runs or dumps carries it on. Nothing
// when it is missing or malformed. Runs before any thread starts.
std::optional<std::string> takeSecret() {
  char* value = std::getenv(workerproto::kWorkerSecretVariable);
  if (value == nullptr) return std::nullopt;
  std::string secret(value);
  ::explicit_bzero(value, std::strlen(value));
  ::unsetenv(workerproto::kWorkerSecretVariable);
  if (!workerproto::ValidWorkerSecret(secret)) return std::nullopt;
  return secret;
}

}  // namespace

int Run(int argc, char** argv) {
  // The system's abseil checks every mutex acquisition for lock-order cycles
  // (it is built that way); gRPC takes many mutexes per call, and the check
  // costs CPU on every one of them.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  flags::FlagSet fs(argc > 0 ? argv[0] : "pipeworker");
  int64_t* port = fs.Int("port", 0, "grpc port");
  std::string* pipeline = fs.String("pipeline", "", "input pipeline");
  std::string* callbackGrpcAddress = fs.String("callbackGrpcAddress", "", "callbackGrpcAddress");
  int64_t* pingTimeout = fs.Int("pingTimeout", 0, "pingTimeout");
  int64_t* memoryLimitMiB = fs.Int("memoryLimitMiB", 0, "data memory limit in MiB; 0: none");
  int64_t* maxInputPixels =
      fs.Int("maxInputPixels", static_cast<int64_t>(workerproto::kDefaultMaxInputPixels),
             "largest input picture decoded, in pixels");
  fs.ParseOrExit(argc, argv);
  std::optional<std::string> secret = takeSecret();

  if (*port == 0 || pipeline->empty() || *memoryLimitMiB < 0 || *memoryLimitMiB > (1 << 30) ||
      *maxInputPixels <= 0) {
    printLine("error args");
    ::_exit(255);
  }
  if (!secret) {
    printLine(std::string("error args: no usable secret in ") + workerproto::kWorkerSecretVariable);
    ::_exit(255);
  }

  // Limits first, before any media code runs.
  absl::Status limited = absl::OkStatus();
  if (*memoryLimitMiB > 0) limited = ApplyMemoryLimit(*memoryLimitMiB << 20);
  absl::Status oomScore = PreferForOomKill();

  auto logger = logger::Logger::Make({logger::NewStdoutSink()}, -1, logger::Encoding::Tab);
  if (*memoryLimitMiB > 0 && limited.ok())
    logger.Info("memory limit {} MiB", *memoryLimitMiB);
  else if (!limited.ok())
    logger.Warn("no memory limit: {}", std::string(limited.message()));
  if (!oomScore.ok()) logger.Warn("oom score unchanged: {}", std::string(oomScore.message()));

  // The plug-in registry may run GStreamer's scanner program: load it
  // before the filter refuses program execution.
  gst_init(nullptr, nullptr);
  auto filtered = InstallSyscallFilter();
  if (!filtered.ok()) {
    printLine("system call filter: " + std::string(filtered.status().message()));
    ::_exit(0);
  }
  logger.Info("no new privileges; system call filter refuses {} calls", *filtered);

  pipeworker::Options options;
  options.gst.pictureBound.maxPixels = static_cast<uint64_t>(*maxInputPixels);
  options.secret = std::move(*secret);
  auto worker = pipeworker::NewPipeworker(*pipeline, logger, *callbackGrpcAddress, *port,
                                          *pingTimeout, std::move(options));
  if (!worker.ok()) {
    printLine(std::string(worker.status().message()));
    ::_exit(0);
  }
  auto st = (*worker)->Run();
  // Only a failed control server gets here; the pipeline may be running, so
  // leave at once rather than tear it down.
  printLine(std::string(st.message()));
  ::_exit(0);
}

}  // namespace vf::pipeworker_app
