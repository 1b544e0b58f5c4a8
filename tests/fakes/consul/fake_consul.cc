/*
 * Serves a Consul-like HTTP API with httplib on a background thread. Start is the only way to
 * build one: it installs the handlers, binds, runs listen_after_bind on thread_ and waits until
 * the server is running. Each request first passes the pre-routing handler, which checks the
 * token, counts the request and may short-circuit with the status set by FailWith. The routes then
 * read or change instances_ and the recorded calls under mu_ and notify cv_, which is what the
 * Wait methods block on. Stop, also called by the destructor, stops the server and joins the
 * thread.
 */
#include "fakes/consul/fake_consul.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>

namespace vf::fakes {

namespace {

using OJson = nlohmann::ordered_json;

// Serializes the JSON and answers 200 with it.
void answerJson(httplib::Response& res, const OJson& json) {
  res.status = 200;
  res.set_content(json.dump(), "application/json");
}

}  // namespace

FakeConsul::FakeConsul(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {}

absl::StatusOr<std::unique_ptr<FakeConsul>> FakeConsul::Start(Options options) {
  std::unique_ptr<FakeConsul> fake(new FakeConsul(std::move(options)));
  // Handlers are installed before binding, so none is missing once the listener accepts.
  fake->install();
  httplib::Server& srv = *fake->server_;
  // SO_REUSEADDR lets a fixed port be bound again while an earlier socket on it is still in
  // TIME_WAIT.
  srv.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Idle keep-alive connections close after one second.
  srv.set_keep_alive_timeout(1);
  if (fake->options_.port == 0) {
    // bind_to_any_port returns the chosen port, or a negative value on failure.
    fake->port_ = srv.bind_to_any_port("127.0.0.1");
    if (fake->port_ < 0) return absl::UnavailableError("fake consul: cannot bind");
  } else {
    if (!srv.bind_to_port("127.0.0.1", fake->options_.port)) {
      return absl::UnavailableError("fake consul: cannot bind");
    }
    fake->port_ = fake->options_.port;
  }
  // srv refers to the Server owned by fake, which lives as long as the FakeConsul, past the
  // thread's join in Stop.
  fake->thread_ = std::thread([&srv] { srv.listen_after_bind(); });
  // stop() acts only once the accept loop runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every millisecond for up to five seconds.
  while (!srv.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!srv.is_running()) return absl::UnavailableError("fake consul: listener did not start");
  return fake;
}

FakeConsul::~FakeConsul() { Stop(); }

void FakeConsul::Stop() {
  // The thread is joinable only after a successful Start and before the first Stop, so a second
  // Stop does nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void FakeConsul::install() {
  httplib::Server& srv = *server_;
  // Token and failure mode first: a rejected request reaches no route.
  srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (req.get_header_value("X-Consul-Token") != options_.token) {
      // Rejected requests count only in rejected_, never in requests_.
      ++rejected_;
      cv_.notify_all();
      res.status = 403;
      res.set_content("ACL not found", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    ++requests_;
    cv_.notify_all();
    // The failure check comes after counting, so failed requests still show in Requests().
    // rfind(prefix, 0) == 0 means "path starts with prefix", so an empty failPrefix_ matches every
    // path.
    if (failStatus_ != 0 && req.path.rfind(failPrefix_, 0) == 0) {
      res.status = failStatus_;
      res.set_content(failBody_, "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  srv.Put("/v1/agent/service/register",
          [this](const httplib::Request& req, httplib::Response& res) {
            // With exceptions off, bad JSON gives a discarded value instead of throwing.
            OJson body = OJson::parse(req.body, nullptr, false);
            if (body.is_discarded() || !body.is_object()) {
              res.status = 400;
              res.set_content("Request decode failed", "text/plain");
              return;
            }
            FakeConsulInstance inst;
            inst.Node = options_.node;
            inst.ID = body.value("ID", "");
            inst.Name = body.value("Name", "");
            // An ID defaults to the Name, e.g. {"Name":"vf"} registers ID "vf".
            if (inst.ID.empty()) inst.ID = inst.Name;
            inst.Address = body.value("Address", "");
            inst.Port = body.value("Port", 0);
            if (body.contains("Tags")) inst.Tags = body["Tags"].get<std::vector<std::string>>();
            if (body.contains("Meta")) {
              inst.Meta = body["Meta"].get<std::map<std::string, std::string>>();
            }
            inst.hasCheck = body.contains("Check");
            // A Check without a Status is stored as "critical". Without a Check, hasCheck is false
            // and the health route skips the instance.
            if (inst.hasCheck) inst.checkStatus = body["Check"].value("Status", "critical");
            std::lock_guard lock(mu_);
            // Every body is recorded, repeats included. The query value is recorded as an empty
            // string when the parameter is absent.
            registrations_.push_back(body);
            registerQueries_.push_back(req.get_param_value("replace-existing-checks"));
            // A registration with an existing ID overwrites that entry in place, so re-registering
            // updates rather than duplicates.
            auto it = std::find_if(instances_.begin(), instances_.end(),
                                   [&](const FakeConsulInstance& i) { return i.ID == inst.ID; });
            if (it != instances_.end()) {
              *it = inst;
            } else {
              instances_.push_back(inst);
            }
            cv_.notify_all();
            res.status = 200;
          });

  srv.Get(R"(/v1/catalog/service/([^/]+))",
          [this](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1];
            OJson list = OJson::array();
            std::lock_guard lock(mu_);
            for (const FakeConsulInstance& i : instances_) {
              if (i.Name != name) continue;
              // The node-level fields are fixed values. The Service* fields come from the stored
              // instance.
              list.push_back({{"ID", "40e4a748-2192-161a-0510-9bf59fe950b5"},
                              {"Node", i.Node},
                              {"Address", "127.0.0.1"},
                              {"Datacenter", "dc1"},
                              {"ServiceID", i.ID},
                              {"ServiceName", i.Name},
                              {"ServiceAddress", i.Address},
                              {"ServicePort", i.Port},
                              {"ServiceTags", i.Tags},
                              {"ServiceMeta", i.Meta}});
            }
            answerJson(res, list);
          });

  srv.Get(R"(/v1/health/service/([^/]+))", [this](const httplib::Request& req,
                                                  httplib::Response& res) {
    const std::string name = req.matches[1];
    const std::string filter = req.get_param_value("filter");
    const std::string prefix = "Checks.ServiceID==\"";
    // The filter must be exactly Checks.ServiceID=="<id>". The size check guarantees a closing
    // quote beyond the 19-character prefix.
    if (filter.rfind(prefix, 0) != 0 || filter.size() < prefix.size() + 1 || filter.back() != '"') {
      res.status = 400;
      res.set_content("Failed to create boolean expression evaluator", "text/plain");
      return;
    }
    // For the filter Checks.ServiceID=="a1" (length 22), substr(19, 22 - 19 - 1) yields "a1".
    const std::string id = filter.substr(prefix.size(), filter.size() - prefix.size() - 1);
    OJson list = OJson::array();
    std::lock_guard lock(mu_);
    for (const FakeConsulInstance& i : instances_) {
      // Only instances with a check of their own are listed, each with a passing serfHealth node
      // check plus "service:<ID>" carrying its checkStatus.
      if (i.Name != name || i.ID != id || !i.hasCheck) continue;
      OJson checks = OJson::array();
      checks.push_back(
          {{"Node", i.Node}, {"CheckID", "serfHealth"}, {"Status", "passing"}, {"ServiceID", ""}});
      checks.push_back({{"Node", i.Node},
                        {"CheckID", "service:" + i.ID},
                        {"Status", i.checkStatus},
                        {"ServiceID", i.ID}});
      list.push_back({{"Node", {{"Node", i.Node}}},
                      {"Service", {{"ID", i.ID}, {"Service", i.Name}}},
                      {"Checks", checks}});
    }
    answerJson(res, list);
  });

  srv.Put("/v1/catalog/deregister", [this](const httplib::Request& req, httplib::Response& res) {
    OJson body = OJson::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      res.status = 400;
      res.set_content("Request decode failed", "text/plain");
      return;
    }
    // Missing fields become empty strings.
    FakeConsulDeregistration d{body.value("Node", ""), body.value("ServiceID", "")};
    std::lock_guard lock(mu_);
    deregistrations_.push_back(d);
    // Only an instance matching both node and ID is removed. The deregistration is recorded even
    // when nothing matched.
    std::erase_if(instances_, [&](const FakeConsulInstance& i) {
      return i.Node == d.Node && i.ID == d.ServiceID;
    });
    cv_.notify_all();
    // The status is left at its default, so the answer is 200 with body true.
    res.set_content("true", "application/json");
  });
}

void FakeConsul::AddInstance(FakeConsulInstance instance) {
  std::lock_guard lock(mu_);
  // Unlike registration, this appends even when the ID already exists and wakes no waiters.
  instances_.push_back(std::move(instance));
}

bool FakeConsul::DropInstance(const std::string& id) {
  std::lock_guard lock(mu_);
  // erase_if returns how many entries it removed, so false means no instance had that ID.
  return std::erase_if(instances_, [&](const FakeConsulInstance& i) { return i.ID == id; }) > 0;
}

std::vector<FakeConsulInstance> FakeConsul::Instances() const {
  std::lock_guard lock(mu_);
  return instances_;
}

// Applies from the next request the pre-routing handler sees. Status 0 turns the failure off.
void FakeConsul::FailWith(int status, std::string body, std::string pathPrefix) {
  std::lock_guard lock(mu_);
  failStatus_ = status;
  failBody_ = std::move(body);
  failPrefix_ = std::move(pathPrefix);
}

std::vector<nlohmann::ordered_json> FakeConsul::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::vector<std::string> FakeConsul::RegisterQueries() const {
  std::lock_guard lock(mu_);
  return registerQueries_;
}

std::vector<FakeConsulDeregistration> FakeConsul::Deregistrations() const {
  std::lock_guard lock(mu_);
  return deregistrations_;
}

std::size_t FakeConsul::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeConsul::RejectedRequests() const {
  std::lock_guard lock(mu_);
  return rejected_;
}

bool FakeConsul::WaitForRegistrations(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // With a predicate, wait_for returns the predicate's value when it stops, so false means the
  // count was still short at the timeout.
  return cv_.wait_for(lock, timeout, [&] { return registrations_.size() >= n; });
}

bool FakeConsul::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_ >= n; });
}

}  // namespace vf::fakes
