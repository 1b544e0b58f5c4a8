#pragma once

// The exit statuses that the worker program and the service agree on. Header
// only, with no dependencies, so that both programs can include it.

namespace vf::workerproto {

// The worker heard no ping within its ping timeout and ended itself. The
// service then ends the output instead of restarting the worker.
inline constexpr int kExitPingTimeout = 33;

}  // namespace vf::workerproto
