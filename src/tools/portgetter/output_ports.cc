/*
 * Takes an output's four ports from the allocator one at a time, returning any partial take on
 * failure; Release gives them back exactly once.
 */
#include "tools/portgetter/output_ports.h"

#include <array>

namespace vf::portgetter {

absl::StatusOr<OutputPortsLease> OutputPortsLease::Take(FreePortGetter& allocator) {
  OutputPorts ports;
  std::array<int*, 4> order = {&ports.input, &ports.worker, &ports.callback, &ports.pipeline};
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto port = allocator.GetFreePort();
    if (!port.ok()) {
      // Only the i ports already filled go back, so a failed take leaves none marked busy.
      for (std::size_t j = 0; j < i; ++j) allocator.DeletePort(*order[j]);
      return port.status();
    }
    *order[i] = *port;
  }
  return OutputPortsLease(allocator, ports);
}

void OutputPortsLease::Release() {
  if (allocator_ == nullptr) return;
  // Nulling the pointer first makes later Release calls and the destructor do nothing.
  FreePortGetter* allocator = std::exchange(allocator_, nullptr);
  allocator->DeletePort(ports_.input);
  allocator->DeletePort(ports_.pipeline);
  allocator->DeletePort(ports_.callback);
  allocator->DeletePort(ports_.worker);
}

}  // namespace vf::portgetter
