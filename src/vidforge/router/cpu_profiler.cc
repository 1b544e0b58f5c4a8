#include "vidforge/router/cpu_profiler.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace vf::router {

namespace {

// A profile of 60 s at the library's 100 samples a second with deep stacks
// is a few megabytes; a file beyond this is not read back.
constexpr std::size_t kMaxProfileBytes = 64 * 1024 * 1024;

// The process-wide profiler's owner: set by the Take that runs.
std::atomic<bool> profiling{false};

// Releases the process-wide profiler when a Take ends, whichever way.
struct ProfilingClaim {
  ProfilingClaim() = default;
  ProfilingClaim(const ProfilingClaim&) = delete;
  ProfilingClaim& operator=(const ProfilingClaim&) = delete;
  bool Acquire() { return held = !profiling.exchange(true); }
  ~ProfilingClaim() {
    if (held) profiling.store(false);
  }
  bool held = false;
};

// The temporary file's descriptor, closed when the Take ends.
struct TempFile {
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::string path;  // until unlinked
};

absl::Status createTemp(TempFile& file) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name = (dir / "vidforge-cpu-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    return absl::InternalError(fmt::format("cannot create a file for the profile in {}: {}",
                                           dir.string(), std::strerror(errno)));
  }
  file.fd = fd;
  file.path = std::move(name);
  return absl::OkStatus();
}

absl::StatusOr<std::string> readAll(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return absl::InternalError(fmt::format("cannot read the profile: {}", std::strerror(errno)));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return absl::InternalError(fmt::format("cannot read the profile: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxProfileBytes) {
      return absl::InternalError("the profile is larger than the service sends");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.empty()) return absl::InternalError("the profiler wrote no profile");
  return out;
}

}  // namespace

absl::StatusOr<std::chrono::seconds> CpuProfiler::ParseSeconds(
    std::optional<std::string_view> value) {
  if (!value.has_value()) return kDefaultDuration;
  int64_t n = 0;
  const char* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, n);
  if (value->empty() || ec != std::errc() || ptr != end || n < kMinDuration.count() ||
      n > kMaxDuration.count()) {
    return absl::InvalidArgumentError(fmt::format("seconds must be a whole number from {} to {}",
                                                  kMinDuration.count(), kMaxDuration.count()));
  }
  return std::chrono::seconds(n);
}

absl::StatusOr<std::string> CpuProfiler::Take(std::chrono::milliseconds duration,
                                              const std::function<bool()>& clientGone) {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return absl::CancelledError("the profiling listener is stopping");
  }
  ProfilingClaim claim;
  if (!claim.Acquire()) return absl::UnavailableError(kProfileBusy);

  TempFile file;
  if (auto st = createTemp(file); !st.ok()) return st;
  // Every thread, at the library's default rate; no per-thread filter.
  ProfilerOptions options{};
  if (ProfilerStartWithOptions(file.path.c_str(), &options) == 0) {
    // Another user of the library in this process holds the profiler.
    return absl::UnavailableError(kProfileBusy);
  }
  // The profiler keeps its own descriptor: the name is no longer needed.
  ::unlink(file.path.c_str());
  file.path.clear();

  bool cancelled = false;
  bool left = false;
  {
    const auto end = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(mu_);
    while (!cancelled) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) break;
      auto step = end - now;
      if (clientGone && step > kClientCheck) step = kClientCheck;
      cancelled = cv_.wait_for(lock, step, [this] { return cancelled_; });
      if (!cancelled && clientGone) {
        lock.unlock();
        left = clientGone();
        lock.lock();
        if (left) break;
      }
    }
  }
  ProfilerStop();  // writes the rest of the samples and closes the profiler's descriptor
  if (cancelled) return absl::CancelledError("the profiling listener is stopping");
  if (left) return absl::AbortedError(kClientLeft);
  return readAll(file.fd);
}

void CpuProfiler::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

void CpuProfiler::StopLoadTimeProfile() {
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (state.enabled != 0) ProfilerStop();

  const char* text = std::getenv("CPUPROFILESIGNAL");
  if (text == nullptr) return;
  const std::string_view value(text);
  int sig = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), sig);
  if (ec != std::errc() || ptr != value.data() + value.size() || sig < 1 || sig >= NSIG) return;
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0) return;
  // Only a handler (the library's) is undone; an ignored signal stays so.
  const bool isHandler = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
  if (!isHandler) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

}  // namespace vf::router
