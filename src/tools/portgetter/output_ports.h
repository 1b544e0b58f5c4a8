#pragma once

#include <utility>

#include "absl/status/statusor.h"
#include "tools/portgetter/free_port_getter.h"

namespace vf::portgetter {

// The ports one output takes from the allocator.
inline constexpr int kPortsPerOutput = 4;

// The four local ports of one output, named so that they cannot be swapped.
struct OutputPorts {
  int input = 0;     // the relay's UDP input, returned to the caller
  int worker = 0;    // TCP: the worker's control server
  int callback = 0;  // TCP: the server that takes the worker's key-frame requests
  int pipeline = 0;  // UDP: the worker pipeline's input, fed by the relay
};

// Holds an output's four ports taken from an allocator and gives them back
// (input, pipeline, callback, worker) when destroyed or on Release. Its owner
// destroys it only once every socket on those ports is closed and the worker
// that listened on one is gone, so a port is never handed out while still
// bound. Movable, not copyable; the allocator must outlive it.
class OutputPortsLease {
 public:
  OutputPortsLease() = default;
  OutputPortsLease(OutputPortsLease&& other) noexcept
      : allocator_(std::exchange(other.allocator_, nullptr)), ports_(other.ports_) {}
  OutputPortsLease& operator=(OutputPortsLease&& other) noexcept {
    if (this != &other) {
      Release();
      allocator_ = std::exchange(other.allocator_, nullptr);
      ports_ = other.ports_;
    }
    return *this;
  }
  OutputPortsLease(const OutputPortsLease&) = delete;
  OutputPortsLease& operator=(const OutputPortsLease&) = delete;
  ~OutputPortsLease() { Release(); }

  // Takes input, worker, callback and pipeline port in that order; on a
  // failure the ports taken so far go back and the allocator's error is
  // returned.
  static absl::StatusOr<OutputPortsLease> Take(FreePortGetter& allocator);

  const OutputPorts& Ports() const { return ports_; }
  bool Held() const { return allocator_ != nullptr; }

  // Gives the ports back now; later calls do nothing.
  void Release();

 private:
  OutputPortsLease(FreePortGetter& allocator, OutputPorts ports)
      : allocator_(&allocator), ports_(ports) {}

  FreePortGetter* allocator_ = nullptr;  // not owned; null once released
  OutputPorts ports_;
};

}  // namespace vf::portgetter
