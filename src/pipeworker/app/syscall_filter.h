#pragma once

#include "absl/status/statusor.h"

namespace vf::pipeworker_app {

// Confines the worker for the rest of its life: sets no-new-privileges and
// loads a seccomp filter, on every thread of the process, that refuses the
// system calls a media worker never makes: tracing other processes, mounts
// and namespaces, kernel keys, module and BPF loading, running another
// program, reboot and kexec, swap, clock and host-name changes, switching
// personality (a query still answers). Everything else is allowed.
//
// A refused call fails with EPERM and the worker lives on; each of the first
// kLoggedRefusals refusals writes one line to standard output naming the
// call, so that the service's log shows it. Call from the entry point after
// GStreamer has loaded its plug-in registry (which may run a scanner
// program) and before the pipeline is built. Returns how many system calls
// the filter refuses.
absl::StatusOr<int> InstallSyscallFilter();

inline constexpr int kLoggedRefusals = 20;

}  // namespace vf::pipeworker_app
