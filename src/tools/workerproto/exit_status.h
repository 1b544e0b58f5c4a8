#pragma once

// The exit statuses that the worker program and the service agree on. Header
// only, with no dependencies, so that both programs can include it.

namespace vf::workerproto {

// The worker heard no ping within its ping timeout and ended itself. The
// service then ends the output instead of restarting the worker.
inline constexpr int kExitPingTimeout = 33;

// An allocation failed under the worker's memory limit (-memoryLimitMiB) and
// the worker ended itself. The service restarts it like any broken worker
// and counts the exit under its own reason.
inline constexpr int kExitOutOfMemory = 34;

}  // namespace vf::workerproto
