#include "pipeworker/app/syscall_filter.h"

#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string_view>

#include "tools/sys/errno_status.h"

namespace vf::pipeworker_app {
namespace {

// What no part of a worker (GStreamer, its plug-ins and codec libraries,
// gRPC) calls once the registry is loaded. Names unknown on this
// architecture are skipped. personality is refused only as a change.
constexpr std::array kRefused = std::to_array<const char*>({
    // other processes
    "ptrace",
    "process_vm_readv",
    "process_vm_writev",
    "pidfd_getfd",
    "kcmp",
    // mounts, namespaces, root and file handles
    "mount",
    "umount",
    "umount2",
    "pivot_root",
    "chroot",
    "fsopen",
    "fsconfig",
    "fsmount",
    "fspick",
    "move_mount",
    "open_tree",
    "mount_setattr",
    "unshare",
    "setns",
    "open_by_handle_at",
    "name_to_handle_at",
    // kernel keys, modules, BPF, profiling
    "add_key",
    "request_key",
    "keyctl",
    "init_module",
    "finit_module",
    "delete_module",
    "bpf",
    "perf_event_open",
    "userfaultfd",
    // another program
    "execve",
    "execveat",
    "uselib",
    // the machine
    "reboot",
    "kexec_load",
    "kexec_file_load",
    "swapon",
    "swapoff",
    "acct",
    "quotactl",
    "quotactl_fd",
    "syslog",
    "settimeofday",
    "clock_settime",
    "clock_adjtime",
    "adjtimex",
    "sethostname",
    "setdomainname",
    "iopl",
    "ioperm",
    "vhangup",
    "lookup_dcookie",
    "nfsservctl",
});
constexpr unsigned long kPersonalityQuery = 0xffffffffUL;

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer stops the threads with ptrace at exit, and the sanitizers
// run their symbolizer program for a report: a sanitizer build lets both be.
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
bool keptForSanitizers(std::string_view name) {
  return kSanitizerBuild && (name == "ptrace" || name == "execve");
}

// Numbers and names of the refused calls, for the refusal lines; filled
// before the filter is loaded, only read afterwards.
struct RefusedCall {
  int nr = -1;
  const char* name = nullptr;
};
std::array<RefusedCall, kRefused.size() + 1> gNames;
std::atomic<int> gRefusals{0};

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kTrap = true;

void append(char*& out, const char* end, std::string_view text) {
  for (char c : text) {
    if (out == end) return;
    *out++ = c;
  }
}

// SIGSYS from the filter: answer the call with EPERM and say so (a signal
// handler: no allocation, one write).
void onRefusedCall(int, siginfo_t* info, void* context) {
  int savedErrno = errno;
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  uc->uc_mcontext.gregs[REG_RAX] = -EPERM;
#else
  uc->uc_mcontext.regs[0] = static_cast<unsigned long long>(-EPERM);
#endif
  int n = gRefusals.fetch_add(1, std::memory_order_relaxed);
  if (n < kLoggedRefusals) {
    const char* name = "?";
    for (const auto& call : gNames)
      if (call.name != nullptr && call.nr == info->si_syscall) name = call.name;
    char line[200];
    char* out = line;
    const char* end = line + sizeof line;
    append(out, end, "app/syscall_filter.cc\tsystem call ");
    append(out, end, name);
    append(out, end, " refused with EPERM by the worker's filter");
    if (n == kLoggedRefusals - 1) append(out, end, "; further refusals are not logged");
    append(out, end, "\n");
    (void)!::write(STDOUT_FILENO, line, static_cast<size_t>(out - line));
  }
  errno = savedErrno;
}
#else
constexpr bool kTrap = false;  // no register access here: refused silently
#endif

struct FilterDeleter {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

absl::Status libseccompError(std::string_view what, int rc) {
  return sys::ErrnoStatus("seccomp " + std::string(what), -rc);
}

}  // namespace

absl::StatusOr<int> InstallSyscallFilter() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return sys::ErrnoStatus("no_new_privs");
  std::unique_ptr<void, FilterDeleter> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return absl::InternalError("seccomp_init failed");
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_TSYNC, 1); rc != 0)
    return libseccompError("thread sync", rc);
  const uint32_t refuse = kTrap ? SCMP_ACT_TRAP : SCMP_ACT_ERRNO(EPERM);

  int count = 0;
  for (const char* name : kRefused) {
    if (keptForSanitizers(name)) continue;
    int nr = seccomp_syscall_resolve_name(name);
    if (nr < 0) continue;  // not a system call of this architecture
    if (int rc = seccomp_rule_add(ctx.get(), refuse, nr, 0); rc != 0)
      return libseccompError(std::string("rule ") + name, rc);
    gNames[static_cast<size_t>(count++)] = {nr, name};
  }
  int personality = seccomp_syscall_resolve_name("personality");
  if (int rc = seccomp_rule_add(ctx.get(), refuse, personality, 1,
                                SCMP_A0(SCMP_CMP_NE, kPersonalityQuery));
      rc != 0)
    return libseccompError("rule personality", rc);
  gNames[static_cast<size_t>(count++)] = {personality, "personality"};

#if defined(__x86_64__) || defined(__aarch64__)
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = onRefusedCall;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSYS, &action, nullptr) != 0) return sys::ErrnoStatus("sigaction(SIGSYS)");
#endif
  if (int rc = seccomp_load(ctx.get()); rc != 0) return libseccompError("load", rc);
  return count;
}

}  // namespace vf::pipeworker_app
