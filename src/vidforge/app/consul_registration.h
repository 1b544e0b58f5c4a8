#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "configs/config.h"
#include "tools/consul/consul.h"
#include "tools/logger/logger.h"

namespace vf::app {

// The registration of this instance: id = node id, name = service group,
// the control API's address and port, the version as tag and meta, and an
// HTTP check of "/ping" with the node id. `version` is the VIDFORGE_VERSION
// text, `deployAt` the moment of registration.
consul::ServiceSettings NewServiceSettings(const configs::Config& config, std::string_view version,
                                           std::time_t deployAt);

// Local time in RFC 3339 at whole seconds: 2024-05-01T12:30:00+02:00, or a
// trailing Z in UTC.
std::string rfc3339Local(std::time_t t);

// Connects to the agent, registers the instance (removing stale instances at
// the same address and port) and starts the re-registration task with period
// ConsulReRegisterTime (none when it is not above zero). Returns the handle
// kept for the deregistration at shutdown. The logger is not used.
absl::StatusOr<std::shared_ptr<consul::Consul>> registerService(const logger::Logger& logger,
                                                                const configs::Config& config);
absl::StatusOr<std::shared_ptr<consul::Consul>> registerService(const logger::Logger& logger,
                                                                const configs::Config& config,
                                                                consul::Options options);

// The shutdown step: stops the re-registration task first (so a stopping
// instance is not registered again), then deregisters every catalog entry of
// the service group whose id is this instance's node id. Failures are
// logged as warnings: a failed lookup ends the step, a failed
// deregistration goes on with the next entry.
void DeregisterInstance(const logger::Logger& logger, const configs::Config& config,
                        consul::Consul& consul);

}  // namespace vf::app
