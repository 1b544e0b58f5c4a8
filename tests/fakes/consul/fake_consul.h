#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"

namespace httplib {
class Server;
}

namespace vf::fakes {

// One service instance in the fake agent's catalog.
struct FakeConsulInstance {
  std::string Node;
  std::string ID;
  std::string Name;
  std::string Address;
  int Port = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Meta;
  bool hasCheck = true;  // a check "service:<ID>" of its own
  std::string checkStatus = "passing";
};

// One deregistration call as the fake got it.
struct FakeConsulDeregistration {
  std::string Node;
  std::string ServiceID;
  friend bool operator==(const FakeConsulDeregistration&,
                         const FakeConsulDeregistration&) = default;
};

// An in-process Consul agent on 127.0.0.1 speaking the four HTTP API
// operations the service uses: PUT /v1/agent/service/register, GET
// /v1/catalog/service/<name>, GET /v1/health/service/<name>?filter=
// Checks.ServiceID=="<id>" and PUT /v1/catalog/deregister. Every request must
// carry the configured token in X-Consul-Token (403 "ACL not found"
// otherwise). Registrations land on the fake's own node. Requests are served
// on the HTTP library's threads; the recording and the catalog are safe to use
// from any thread. Stop (or the destructor) closes the listener and joins.
class FakeConsul {
 public:
  struct Options {
    std::string token;               // the ACL token every request must carry
    std::string node = "fake-node";  // node of the agent's own registrations
    int port = 0;                    // 0: any free port
  };

  static absl::StatusOr<std::unique_ptr<FakeConsul>> Start(Options options);
  ~FakeConsul();
  FakeConsul(const FakeConsul&) = delete;
  FakeConsul& operator=(const FakeConsul&) = delete;

  void Stop();
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The catalog.
  void AddInstance(FakeConsulInstance instance);
  // Removes an instance as the agent does with a long-critical one.
  bool DropInstance(const std::string& id);
  std::vector<FakeConsulInstance> Instances() const;

  // Answer every request whose path begins with pathPrefix with this status
  // and body (status 0: serve normally).
  void FailWith(int status, std::string body = "fake failure", std::string pathPrefix = "");

  // What came in.
  std::vector<nlohmann::ordered_json> Registrations() const;  // register bodies
  std::vector<std::string> RegisterQueries() const;           // "replace-existing-checks" values
  std::vector<FakeConsulDeregistration> Deregistrations() const;
  std::size_t Requests() const;          // all requests with the right token
  std::size_t RejectedRequests() const;  // requests with a wrong or missing token

  // Wait until that many registrations (requests) have come in.
  bool WaitForRegistrations(std::size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  explicit FakeConsul(Options options);
  void install();

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<FakeConsulInstance> instances_;              // guarded by mu_
  std::vector<nlohmann::ordered_json> registrations_;      // guarded by mu_
  std::vector<std::string> registerQueries_;               // guarded by mu_
  std::vector<FakeConsulDeregistration> deregistrations_;  // guarded by mu_
  std::size_t requests_ = 0;                               // guarded by mu_
  std::size_t rejected_ = 0;                               // guarded by mu_
  int failStatus_ = 0;                                     // guarded by mu_
  std::string failBody_;                                   // guarded by mu_
  std::string failPrefix_;                                 // guarded by mu_
};

}  // namespace vf::fakes
