#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace httplib {
class Client;
}

namespace vf::consul {

// How to reach the Consul agent.
struct Settings {
  std::string Address;  // agent HTTP API: host:port, http://..., https://...; empty: 127.0.0.1:8500
  std::string Token;    // ACL token, sent as X-Consul-Token when not empty; never logged
  std::string DataCenter;      // not used
  bool SkipTLSVerify = false;  // https agents: verify the certificate unless set
};

// One service instance.
struct Service {
  std::string ID;
  std::string Name;
  std::string Node;  // the Consul node holding the registration (query results only)
  std::string Address;
  int Port = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Meta;
};

// The HTTP health check registered together with a service.
struct HKSettings {
  std::string Name;
  std::string HTTP;  // URL to probe
  std::string TCP;   // not sent
  std::string Timeout;
  std::string Interval;
  std::string DeregisterAfter;
  bool SkipTLSVerify = false;
  std::string Status;  // initial status
};

// What is registered.
struct ServiceSettings {
  vf::consul::Service Service;
  HKSettings HealthCheck;
};

// One instance found in the catalog, with the status of its own check.
struct CatalogService : vf::consul::Service {
  std::string Health;
};

// Tunables; the defaults serve the service, tests shorten them.
struct Options {
  // Receives the lines of the re-registration task ("error reregister
  // service!! ...", duplicate removal); the plain standard-error logger.
  std::function<void(std::string_view)> plainPrint;
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds ioTimeout{5000};
};

// The JSON body of the register operation (empty members left out).
std::string RegistrationBody(const ServiceSettings& settings);

// A handle on the Consul agent's HTTP API: service registration, catalog
// listing and deregistration, health lookup. The HTTP client is shared by
// every caller and sends one request at a time; the handle is otherwise
// read-only after Connect, so the start-up task, the re-registration task and
// the shutdown task may use it at once.
//
// RegisterAndRemoveDuplicates may start the re-registration task, a thread
// owned by the handle: StopReRegistration (or the destructor) stops it and
// waits for a step in progress to finish.
class Consul {
 public:
  // Builds the HTTP client; the agent is not contacted. Fails for an address
  // the client cannot use (unknown scheme, malformed).
  static absl::StatusOr<std::shared_ptr<Consul>> Connect(Settings settings, Options options = {});
  ~Consul();
  Consul(const Consul&) = delete;
  Consul& operator=(const Consul&) = delete;

  const Settings& Config() const { return config_; }

  // PUT /v1/agent/service/register?replace-existing-checks=true.
  absl::Status RegisterService(const ServiceSettings& settings) const;

  // Runs the registration step once; when it succeeds and period is above
  // zero, starts the task that repeats it every period.
  absl::Status RegisterAndRemoveDuplicates(const ServiceSettings& settings,
                                           std::chrono::nanoseconds period);

  // Stops the re-registration task, if any, and waits for it to end. After
  // it returns the instance is never registered again by this handle.
  void StopReRegistration();

  // The instances registered under `name` (with `tag` as filter when not
  // empty), each with the status of its own check, in answer order.
  absl::StatusOr<std::vector<CatalogService>> GetService(const std::string& name,
                                                         const std::string& tag) const;

  // Status of the check "service:<serviceID>" of the first health entry of
  // the instance; empty when it has no such check.
  absl::StatusOr<std::string> GetValidCheck(const std::string& name,
                                            const std::string& serviceID) const;

  // PUT /v1/catalog/deregister with Node and ServiceID.
  absl::Status DeregisterService(const std::string& node, const std::string& serviceID) const;

 private:
  Consul(Settings settings, Options options, std::unique_ptr<httplib::Client> client,
         std::string baseURL);

  absl::StatusOr<std::string> request(std::string_view method, const std::string& path,
                                      const std::string& body) const;
  // The step the re-registration task repeats: removes other instances at
  // the own address and port and registers unless the own id is listed.
  absl::Status registerStep(const ServiceSettings& settings) const;
  void reRegisterLoop(std::stop_token stop, ServiceSettings settings,
                      std::chrono::nanoseconds period);
  void print(std::string_view line) const;

  Settings config_;
  Options options_;
  std::unique_ptr<httplib::Client> client_;
  std::string baseURL_;  // scheme://host:port, for error texts

  std::mutex taskMu_;
  std::condition_variable_any taskCv_;
  std::jthread task_;  // guarded by taskMu_ (start and stop)
};

}  // namespace vf::consul
