#include "pipeworker/app/memory_limit.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "tools/sys/errno_status.h"
#include "tools/sys/sanitizer_build.h"
#include "tools/sys/unique_fd.h"
#include "tools/workerproto/exit_status.h"

namespace vf::pipeworker_app {
namespace {

// The armed limit in bytes; 0 until ApplyMemoryLimit. Read on every failed
// allocation, also before main and on any thread.
constinit std::atomic<size_t> gGuardLimit{0};

#ifndef VF_SANITIZER_BUILD
void append(char*& out, const char* end, const char* text) {
  while (*text != '\0' && out < end) *out++ = *text++;
}

void append(char*& out, const char* end, size_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0 && out < end) *out++ = digits[--n];
}

// Ends the process without allocating: the heap is what just failed.
[[noreturn]] void outOfMemory(size_t request, size_t limit) {
  char line[200];
  char* out = line;
  const char* end = line + sizeof line - 1;
  append(out, end, "app/memory_limit.cc\tout of memory: an allocation of ");
  append(out, end, request);
  append(out, end, " bytes failed under the worker's memory limit of ");
  append(out, end, limit >> 20);
  append(out, end, " MiB\n");
  (void)!::write(STDOUT_FILENO, line, static_cast<size_t>(out - line));
  ::_exit(workerproto::kExitOutOfMemory);
}

void* checked(void* p, size_t request) {
  if (p == nullptr) {
    size_t limit = gGuardLimit.load(std::memory_order_relaxed);
    if (limit != 0 && request < limit) outOfMemory(request, limit);
  }
  return p;
}

bool validAlignment(size_t alignment) {
  return alignment != 0 && (alignment & (alignment - 1)) == 0;
}
#endif

}  // namespace

absl::Status ApplyMemoryLimit(int64_t bytes) {
  if (bytes <= 0) return absl::InvalidArgumentError("the memory limit must be positive");
#ifdef VF_SANITIZER_BUILD
  return absl::FailedPreconditionError("a sanitizer build keeps no memory limit");
#else
  rlimit current{};
  if (::getrlimit(RLIMIT_DATA, &current) != 0) return sys::ErrnoStatus("getrlimit(RLIMIT_DATA)");
  // Hard as well as soft, so that the worker cannot lift it again; never
  // above a hard limit set from outside.
  rlim_t limit = static_cast<rlim_t>(bytes);
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < limit) limit = current.rlim_max;
  rlimit wanted{limit, limit};
  if (::setrlimit(RLIMIT_DATA, &wanted) != 0) return sys::ErrnoStatus("setrlimit(RLIMIT_DATA)");
  gGuardLimit.store(static_cast<size_t>(limit), std::memory_order_relaxed);
  return absl::OkStatus();
#endif
}

absl::Status PreferForOomKill() {
  sys::UniqueFd fd(::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC));
  if (!fd) return sys::ErrnoStatus("open /proc/self/oom_score_adj");
  constexpr std::string_view kMost = "1000";
  if (::write(fd.Get(), kMost.data(), kMost.size()) != static_cast<ssize_t>(kMost.size()))
    return sys::ErrnoStatus("write /proc/self/oom_score_adj");
  return absl::OkStatus();
}

}  // namespace vf::pipeworker_app

#ifndef VF_SANITIZER_BUILD
// The allocation guard: the worker's own definitions of the C allocation
// functions take the place of the C library's for the whole process (every
// shared library and plug-in binds to the program's definitions first). Each
// calls the C library's allocator, so there is still one heap, and only
// looks at a failure. free, malloc_usable_size and friends stay the C
// library's own.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

void* malloc(size_t size) noexcept {
  return vf::pipeworker_app::checked(__libc_malloc(size), size);
}

void* calloc(size_t count, size_t size) noexcept {
  size_t total = 0;
  // An overflowing product is refused by the C library, not by the limit.
  if (__builtin_mul_overflow(count, size, &total)) return __libc_calloc(count, size);
  return vf::pipeworker_app::checked(__libc_calloc(count, size), total);
}

void* realloc(void* p, size_t size) noexcept {
  void* q = __libc_realloc(p, size);
  return size == 0 ? q : vf::pipeworker_app::checked(q, size);
}

void* memalign(size_t alignment, size_t size) noexcept {
  return vf::pipeworker_app::checked(__libc_memalign(alignment, size), size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  if (!vf::pipeworker_app::validAlignment(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return vf::pipeworker_app::checked(__libc_memalign(alignment, size), size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (!vf::pipeworker_app::validAlignment(alignment) || alignment % sizeof(void*) != 0)
    return EINVAL;
  void* p = vf::pipeworker_app::checked(__libc_memalign(alignment, size), size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) noexcept {
  return vf::pipeworker_app::checked(__libc_valloc(size), size);
}

void* pvalloc(size_t size) noexcept {
  return vf::pipeworker_app::checked(__libc_pvalloc(size), size);
}
}  // extern "C"
#endif
