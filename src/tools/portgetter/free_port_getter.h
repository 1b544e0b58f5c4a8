#pragma once

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "absl/status/statusor.h"

namespace vf::portgetter {

// Hands out local port numbers from [minPort, maxPort) in steps of
// stepToGetPort and takes them back. A port is handed out only when no
// earlier hand-out still holds it and it can be bound right now on all
// interfaces for both TCP and UDP. The search always starts at minPort, so
// the lowest free candidate wins. Called from the output manager's threads;
// every call holds the allocator's lock for its whole run (bind tests
// included). Never calls back into its owner.
class FreePortGetter {
 public:
  // maxPort is exclusive; 0 means no configured end (the search then ends
  // at 65535). stepToGetPort below 1 is taken as 1.
  FreePortGetter(int minPort, int maxPort, int stepToGetPort);

  FreePortGetter(const FreePortGetter&) = delete;
  FreePortGetter& operator=(const FreePortGetter&) = delete;

  // The lowest free candidate, now marked busy, or the error
  // "No free udp port in range <minPort> to <maxPort>".
  absl::StatusOr<int> GetFreePort();

  // How many ports the range can hand out at most: the candidates
  // minPort, minPort + step, ... below maxPort (and up to 65535).
  int Candidates() const;

  // Makes the port available again; a port never handed out is ignored.
  void DeletePort(int port);

  // True when the port can be bound on all interfaces for TCP (listening)
  // and for UDP at this moment; both sockets are closed again at once.
  // Ports outside 1..65535 are never free.
  static bool isPortFree(int port);

 private:
  std::unordered_map<int, bool> busyPorts_;  // guarded by mutex_
  std::shared_mutex mutex_;                  // used as a plain exclusive lock
  const int minPort_;
  const int maxPort_;
  const int stepToGetPort_;
};

}  // namespace vf::portgetter
