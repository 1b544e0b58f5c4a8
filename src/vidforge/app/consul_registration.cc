/*
 * Builds this instance's Consul registration from the configuration and manages it from start to
 * shutdown. registerService connects a consul::Consul handle, fills the service and check settings
 * through NewServiceSettings, and registers them. The caller keeps the returned handle until
 * shutdown, when DeregisterInstance uses it to remove the same instance. The version is read from
 * VIDFORGE_VERSION at the moment of registration, and deploy_at is the current clock written as
 * local RFC 3339 text.
 */
#include "vidforge/app/consul_registration.h"
#include "tools/errors/status_format.h"

#include <cstdlib>

#include <fmt/format.h>

namespace vf::app {

std::string rfc3339Local(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions; localtime_r fills tm from
  // the process's time zone, so TZ decides the result.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // tm_gmtoff is seconds east of UTC. For -19800 the sign is '-', 19800 / 3600 = 5 hours and 19800
  // % 3600 / 60 = 30 minutes, giving "-05:30".
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset % 3600 / 60);
}

namespace {

// The host part of a URL: an IPv6 address goes in brackets, with a zone's
// "%" written as "%25".
std::string urlHost(const std::string& addr) {
  // An address without a colon (IPv4 or a host name) or one already in brackets passes unchanged;
  // an empty address returns here before front() is read.
  if (addr.find(':') == std::string::npos || addr.front() == '[') return addr;
  std::string host = "[";
  // A "%" begins a percent escape in a URL, so a zone such as "fe80::1%eth0" becomes
  // "[fe80::1%25eth0]".
  for (char ch : addr) host += ch == '%' ? std::string("%25") : std::string(1, ch);
  return host + "]";
}

}  // namespace

consul::ServiceSettings NewServiceSettings(const configs::Config& config, std::string_view version,
                                           std::time_t deployAt) {
  consul::ServiceSettings s;
  s.Service.ID = config.ServiceNodeID;
  s.Service.Name = config.ConsulServiceGroup;
  // The service address stays the plain address; only the check URL below gets the bracketed host
  // form.
  s.Service.Address = config.NetAddr;
  s.Service.Port = config.GRPCPort;
  s.Service.Tags = {fmt::format("version-{}", version)};
  s.Service.Meta = {{"version", std::string(version)},
                    {"organization", config.Organization},
                    {"deploy_at", rfc3339Local(deployAt)}};
  s.HealthCheck.Name = config.ConsulServiceGroup + " check";
  s.HealthCheck.HTTP = fmt::format(
      "{}://{}:{}{}?service_node_id={}", config.ConsulServiceCheckProtocol, urlHost(config.NetAddr),
      config.HTTPPort, config.ConsulServiceCheckEndpoint, config.ServiceNodeID);
  s.HealthCheck.Timeout = "1s";
  s.HealthCheck.Interval = "5s";
  s.HealthCheck.DeregisterAfter = "1m";
  s.HealthCheck.SkipTLSVerify = false;
  s.HealthCheck.Status = "passing";
  return s;
}

absl::StatusOr<std::shared_ptr<consul::Consul>> registerService(const logger::Logger& logger,
                                                                const configs::Config& config) {
  return registerService(logger, config, consul::Options{});
}

absl::StatusOr<std::shared_ptr<consul::Consul>> registerService(const logger::Logger& /*logger*/,
                                                                const configs::Config& config,
                                                                consul::Options options) {
  consul::Settings settings;
  settings.Address = config.ConsulAgentHTTPADDR;
  settings.Token = config.ConsulToken;
  settings.SkipTLSVerify = false;
  auto handle = consul::Consul::Connect(std::move(settings), std::move(options));
  // A failed connect returns its status before anything is sent for registration.
  if (!handle.ok()) return handle.status();

  // When VIDFORGE_VERSION is unset, the version is empty, so the tag becomes "version-" and the
  // version meta is "".
  const char* version = std::getenv("VIDFORGE_VERSION");
  consul::ServiceSettings registration =
      NewServiceSettings(config, version != nullptr ? version : "", std::time(nullptr));
  if (absl::Status st =
          (*handle)->RegisterAndRemoveDuplicates(registration, config.ConsulReRegisterTime);
      !st.ok()) {
    // On a failed registration only the status goes back; the handle is dropped here, not kept.
    return st;
  }
  return handle;
}

void DeregisterInstance(const logger::Logger& logger, const configs::Config& config,
                        consul::Consul& consul) {
  consul.StopReRegistration();
  auto instances = consul.GetService(config.ConsulServiceGroup, "");
  if (!instances.ok()) {
    logger.Warn("error get service {} instances, err={}", config.ServiceNodeID, instances.status());
    return;
  }
  for (const consul::CatalogService& s : *instances) {
    // Entries of the group with other ids are left alone; each match is deregistered on the node
    // the catalog lists for it.
    if (s.ID != config.ServiceNodeID) continue;
    if (absl::Status st = consul.DeregisterService(s.Node, config.ServiceNodeID); !st.ok()) {
      logger.Warn("error deregister service {} err={}", config.ServiceNodeID, st);
    } else {
      logger.Info("deregister service {} complete", config.ServiceNodeID);
    }
  }
}

}  // namespace vf::app
