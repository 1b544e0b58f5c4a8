/*
 * Acts as a client for a Consul agent's HTTP API. It builds registration bodies, registers and
 * deregisters services, lists a service's catalog instances with each one's health status, and
 * repeats a registration on a background thread. Connect checks the agent address and sets up one
 * httplib client. Every call goes through request, which adds the token header and turns transport
 * failures and non-200 answers into statuses. registerStep deregisters other instances that share
 * the own address and port, and registers only when the own ID is absent;
 * RegisterAndRemoveDuplicates runs it once and may start the repeating task, which
 * StopReRegistration or the destructor joins.
 */
#include "tools/consul/consul.h"

#include <fmt/format.h>
#include <httplib.h>

#include <utility>

#include "nlohmann/json.hpp"
#include "tools/errors/status_format.h"
#include "tools/logger/logger.h"

namespace vf::consul {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Used when Settings.Address is empty; with no scheme prefix the scheme stays http.
constexpr std::string_view kDefaultAddress = "127.0.0.1:8500";

// Percent-encodes everything but the unreserved characters, for one path
// segment or one query value.
std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Iterating as unsigned char keeps bytes of 0x80 and above positive, so the shifts below index
  // kHex correctly.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: a space (0x20) becomes "%20" and '/' becomes "%2F", so a
      // name containing a slash stays one path segment.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Reads member `key` of `obj` into `out`; a missing or null member leaves
// `out` empty, a member of another type throws nlohmann's type_error.
template <typename T>
void member(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  out = it->get<T>();
}

absl::StatusOr<Json> parseJson(const std::string& body) {
  // With exceptions turned off, malformed input yields a discarded value instead of throwing.
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded()) {
    return absl::InternalError(fmt::format("decode consul answer: not JSON: {}", body));
  }
  return json;
}

}  // namespace

// Empty strings, empty lists and a zero port are left out, and Check appears only when one of its
// fields is set. For example, only Name "a" and Port 80 give {"Name":"a","Port":80}. The ordered
// JSON keeps this insertion order in the text.
std::string RegistrationBody(const ServiceSettings& settings) {
  const Service& s = settings.Service;
  const HKSettings& c = settings.HealthCheck;
  OrderedJson body = OrderedJson::object();
  if (!s.ID.empty()) body["ID"] = s.ID;
  if (!s.Name.empty()) body["Name"] = s.Name;
  if (!s.Tags.empty()) body["Tags"] = s.Tags;
  if (s.Port != 0) body["Port"] = s.Port;
  if (!s.Address.empty()) body["Address"] = s.Address;
  if (!s.Meta.empty()) body["Meta"] = s.Meta;
  OrderedJson check = OrderedJson::object();
  if (!c.Name.empty()) check["Name"] = c.Name;
  if (!c.HTTP.empty()) check["HTTP"] = c.HTTP;
  if (!c.TCP.empty()) check["TCP"] = c.TCP;
  if (!c.Timeout.empty()) check["Timeout"] = c.Timeout;
  if (!c.Interval.empty()) check["Interval"] = c.Interval;
  if (!c.DeregisterAfter.empty()) check["DeregisterCriticalServiceAfter"] = c.DeregisterAfter;
  // Written only when true; false is never sent.
  if (c.SkipTLSVerify) check["TLSSkipVerify"] = true;
  if (!c.Status.empty()) check["Status"] = c.Status;
  if (!check.empty()) body["Check"] = std::move(check);
  return body.dump();
}

absl::StatusOr<std::shared_ptr<Consul>> Consul::Connect(Settings settings, Options options) {
  std::string address = settings.Address.empty() ? std::string(kDefaultAddress) : settings.Address;
  std::string scheme = "http";
  if (auto pos = address.find("://"); pos != std::string::npos) {
    scheme = address.substr(0, pos);
    address = address.substr(pos + 3);
  }
  if (scheme != "http" && scheme != "https") {
    return absl::InvalidArgumentError(fmt::format("Unknown protocol scheme: {}", scheme));
  }
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.empty() || address.find('/') != std::string::npos) {
    return absl::InvalidArgumentError(
        fmt::format("consul agent address {} is not host:port", settings.Address));
  }
  std::string baseURL = scheme + "://" + address;
  auto client = std::make_unique<httplib::Client>(baseURL);
  if (!client->is_valid()) {
    return absl::InvalidArgumentError(
        fmt::format("consul agent address {} is not usable", baseURL));
  }
  // Paths and queries arrive already percent-encoded by escape; encoding them again would turn
  // each '%' into "%25".
  client->set_url_encode(false);  // paths and queries are escaped here
  client->set_keep_alive(false);
  client->set_connection_timeout(options.connectTimeout);
  client->set_read_timeout(options.ioTimeout);
  client->set_write_timeout(options.ioTimeout);
  // Certificate verification is set only for https; plain http has none to set.
  if (scheme == "https") client->enable_server_certificate_verification(!settings.SkipTLSVerify);
  // print calls plainPrint without a check, so a default is filled in here.
  if (!options.plainPrint) options.plainPrint = logger::PlainPrint;
  return std::shared_ptr<Consul>(
      new Consul(std::move(settings), std::move(options), std::move(client), std::move(baseURL)));
}

Consul::Consul(Settings settings, Options options, std::unique_ptr<httplib::Client> client,
               std::string baseURL)
    : config_(std::move(settings)),
      options_(std::move(options)),
      client_(std::move(client)),
      baseURL_(std::move(baseURL)) {}

// The repeating task captures this, so it is stopped and joined before the members it uses are
// destroyed.
Consul::~Consul() { StopReRegistration(); }

void Consul::print(std::string_view line) const { options_.plainPrint(line); }

absl::StatusOr<std::string> Consul::request(std::string_view method, const std::string& path,
                                            const std::string& body) const {
  httplib::Headers headers;
  if (!config_.Token.empty()) headers.emplace("X-Consul-Token", config_.Token);
  // Any method other than "GET" is sent as a PUT with a JSON body.
  httplib::Result res = method == "GET" ? client_->Get(path, headers)
                                        : client_->Put(path, headers, body, "application/json");
  // No HTTP answer at all (connect, timeout or I/O failure) gives Unavailable, naming the method,
  // full URL and httplib's error.
  if (!res) {
    return absl::UnavailableError(
        fmt::format("{} \"{}{}\": {}", method, baseURL_, path, httplib::to_string(res.error())));
  }
  // Any other code, including other 2xx codes, is an error carrying the answer's body.
  if (res->status != 200) {
    return absl::UnknownError(
        fmt::format("Unexpected response code: {} ({})", res->status, res->body));
  }
  return std::move(res->body);
}

absl::Status Consul::RegisterService(const ServiceSettings& settings) const {
  return request("PUT", "/v1/agent/service/register?replace-existing-checks=true",
                 RegistrationBody(settings))
      .status();
}

absl::Status Consul::DeregisterService(const std::string& node,
                                       const std::string& serviceID) const {
  OrderedJson body = {{"Node", node}, {"ServiceID", serviceID}};
  return request("PUT", "/v1/catalog/deregister", body.dump()).status();
}

absl::StatusOr<std::string> Consul::GetValidCheck(const std::string& name,
                                                  const std::string& serviceID) const {
  // The ID goes between the quotes as it is, and the whole filter is escaped as one query value.
  std::string filter = "Checks.ServiceID==\"" + serviceID + "\"";
  auto body =
      request("GET", "/v1/health/service/" + escape(name) + "?filter=" + escape(filter), "");
  if (!body.ok()) return body.status();
  auto json = parseJson(*body);
  if (!json.ok()) return json.status();
  if (!json->is_array()) return absl::InternalError("decode consul answer: not a list");
  // An empty list means no health entry for this name and filter.
  if (json->empty()) {
    return absl::NotFoundError(
        fmt::format("health check not found for service {}:{}", name, serviceID));
  }
  std::string status;
  const std::string want = "service:" + serviceID;
  try {
    // Only the first entry of the list is searched.
    const Json& entry = json->front();
    auto checks = entry.find("Checks");
    if (checks != entry.end() && checks->is_array()) {
      for (const Json& check : *checks) {
        std::string id;
        member(check, "CheckID", id);
        // The wanted ID is "service:<ID>". When several checks match, the last one wins. Clearing
        // first makes a match without Status give "" rather than an earlier value. No match also
        // returns "" with an OK status.
        if (id == want) {
          status.clear();
          member(check, "Status", status);
        }
      }
    }
  } catch (const Json::exception& e) {
    return absl::InternalError(fmt::format("decode consul answer: {}", e.what()));
  }
  return status;
}

absl::StatusOr<std::vector<CatalogService>> Consul::GetService(const std::string& name,
                                                               const std::string& tag) const {
  std::string path = "/v1/catalog/service/" + escape(name);
  if (!tag.empty()) path += "?tag=" + escape(tag);
  auto body = request("GET", path, "");
  if (!body.ok()) return body.status();
  auto json = parseJson(*body);
  if (!json.ok()) return json.status();
  if (!json->is_array()) return absl::InternalError("decode consul answer: not a list");
  std::vector<CatalogService> out;
  out.reserve(json->size());
  for (const Json& item : *json) {
    CatalogService s;
    try {
      member(item, "ServiceID", s.ID);
      member(item, "ServiceName", s.Name);
      member(item, "Node", s.Node);
      member(item, "ServiceAddress", s.Address);
      member(item, "ServicePort", s.Port);
      member(item, "ServiceTags", s.Tags);
      member(item, "ServiceMeta", s.Meta);
    } catch (const Json::exception& e) {
      return absl::InternalError(fmt::format("decode consul answer: {}", e.what()));
    }
    // One more request per instance; any failure, including NotFound, fails the whole listing.
    auto health = GetValidCheck(s.Name, s.ID);
    if (!health.ok()) return health.status();
    s.Health = std::move(*health);
    out.push_back(std::move(s));
  }
  return out;
}

absl::Status Consul::registerStep(const ServiceSettings& settings) const {
  const Service& own = settings.Service;
  auto instances = GetService(own.Name, "");
  if (!instances.ok()) return instances.status();
  bool present = false;
  for (const CatalogService& s : *instances) {
    // The own instance is never deregistered, even though its address and port match.
    if (s.ID == own.ID) {
      present = true;
      continue;
    }
    if (s.Address != own.Address || s.Port != own.Port) continue;
    // Deregister failures are only printed; the step goes on and can still succeed.
    if (absl::Status st = DeregisterService(s.Node, s.ID); st.ok()) {
      print(fmt::format("consul-service-instance deregistered id={} \n", s.ID));
    } else {
      print(fmt::format("consul-service-instance deregister failed id={} err={} \n", s.ID, st));
    }
  }
  if (present) return absl::OkStatus();
  return RegisterService(settings);
}

absl::Status Consul::RegisterAndRemoveDuplicates(const ServiceSettings& settings,
                                                 std::chrono::nanoseconds period) {
  if (absl::Status st = registerStep(settings); !st.ok()) return st;
  // A zero or negative period means one step and no task.
  if (period <= std::chrono::nanoseconds::zero()) return absl::OkStatus();
  // Called before taking taskMu_ because StopReRegistration locks it itself, and a second lock on
  // the same mutex from one thread would deadlock.
  StopReRegistration();  // at most one task per handle
  std::lock_guard lock(taskMu_);
  // settings is copied into the task, so the caller's object may go away.
  task_ = std::jthread(
      [this, settings, period](std::stop_token stop) { reRegisterLoop(stop, settings, period); });
  return absl::OkStatus();
}

void Consul::StopReRegistration() {
  std::jthread task;
  {
    std::lock_guard lock(taskMu_);
    // The task is moved out under the lock and joined outside it, so other callers are not blocked
    // while a running step finishes.
    task = std::move(task_);
  }
  if (task.joinable()) {
    task.request_stop();
    taskCv_.notify_all();
    task.join();
  }
}

void Consul::reRegisterLoop(std::stop_token stop, ServiceSettings settings,
                            std::chrono::nanoseconds period) {
  // The predicate is always false, so the wait ends only when the period elapses or a stop is
  // requested. The first repeat comes one full period after the caller's own step.
  std::mutex mu;
  while (true) {
    {
      std::unique_lock lock(mu);
      taskCv_.wait_for(lock, stop, period, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // A failed step is printed and retried one period later; the loop ends only on stop.
    if (absl::Status st = registerStep(settings); !st.ok()) {
      print(fmt::format("error reregister service!! err={} \n", st));
    }
  }
}

}  // namespace vf::consul
