/*
 * Runs the service binary as a child process for end-to-end tests and gives each test its output,
 * its JSON log entries and a gRPC stub. Start removes every service variable from the inherited
 * environment, adds the test's variables, spawns the binary and points a channel at GRPC_PORT.
 * WaitReady, WaitEntry and the other waits re-read the captured standard output and parse it again
 * on each pass. Start first makes this process a child subreaper, so that the service's destructor
 * can reap the orphaned "pipeworker" processes through ReapWorkers. UseServiceDir and ServiceDir
 * share one static directory string, and Pinger calls SetOutputLive on a thread of its own.
 */
#include "e2e/service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/free_port.h"
#include "tools/sys/unique_fd.h"

// Start reads the inherited environment through this to copy it, without the service's own
// variables.
extern char** environ;

namespace vf::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Every variable the service reads from its environment.
const char* const kServiceVariables[] = {
    "VIDFORGE_VERSION",
    "NET_INTERFACE_NAME",
    "NET_INTERFACE_ADDR_INDEX",
    "USE_NET_INTERFACE_LISTENERS",
    "GRPC_PORT",
    "GRPC_DEFAULT_TIMEOUT_SEC",
    "PPROF_PORT",
    "ADMIN_BIND_ADDRESS",
    "HTTP_PORT",
    "REGULATIVE_PLI_INTERVAL_MS",
    "TRANSLATOR_REGULATIVE_NACK_INTERVAL_MS",
    "RETRANSLATOR_VIDEO_BUFFER_SIZE_MS",
    "USE_GST_IMAGEFREEZE",
    "MK_GW_ADDRESSES",
    "MK_GW_USE_TLS",
    "MK_GW_CA_CERT",
    "MK_GW_CLIENT_CERT",
    "MK_GW_CLIENT_KEY",
    "MK_GW_INSECURE_SKIP_VERIFY",
    "ORGANIZATION",
    "MIN_INTERNAL_UDP_PORT",
    "MAX_INTERNAL_UDP_PORT",
    "MAX_PING_TIME_MS",
    "LOG_LEVEL",
    "LOG_UDP",
    "CONTROL_TLS_CERT",
    "CONTROL_TLS_KEY",
    "CONTROL_TLS_CLIENT_CA",
};

// rfind with position 0 is a starts-with test: "CONSUL_TOKEN" matches by its prefix, "LOG_LEVEL"
// by the table, and "PATH" by neither.
bool isServiceVariable(const std::string& name) {
  if (name.rfind("CONSUL_", 0) == 0) return true;  // ours and the client library's
  for (const char* v : kServiceVariables)
    if (name == v) return true;
  return false;
}

// Binds the IPv6 wildcard address on `port`. For TCP the socket must also accept listen; for UDP a
// bind is enough. The answer holds only at the moment of the check.
bool bindable(int family, int type, int port) {
  sys::UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  return type != SOCK_STREAM || ::listen(fd.Get(), 1) == 0;
}

// Delegates to the test-support helper for the given socket type; FreeTcpPort and FreePortRange
// both start from it.
int boundPort(int type) { return testsupport::FreeLoopbackPort(type); }

bool tcpAccepts(int port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return fd && ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The function-local static runs prctl once per process. If prctl fails, the initialisation throws
// and does not count as done, so the next call tries again.
void becomeSubreaper() {
  static const bool done = [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("subreaper");
    return true;
  }();
  (void)done;
}

}  // namespace

int FreeTcpPort() { return boundPort(SOCK_STREAM); }

bool PortFreeEverywhere(int port) {
  return bindable(AF_INET6, SOCK_STREAM, port) && bindable(AF_INET6, SOCK_DGRAM, port);
}

// Up to 50 candidate bases come from free UDP ports, and only every second port is checked. For
// example, span 64 and base 40000 check 40000, 40002, … 40062, which is 32 ports.
int FreePortRange(int span) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int base = boundPort(SOCK_DGRAM);
    // Rejects a range that would pass the last port. For example, base 65500 plus span 64 gives
    // 65564.
    if (base + span > 65535) continue;
    bool ok = true;
    for (int p = base; p < base + span && ok; p += 2) ok = PortFreeEverywhere(p);
    if (ok) return base;
  }
  // Reached only when all 50 attempts failed.
  throw std::runtime_error("no free port range");
}

// All port values become decimal strings, and `mkAddress` is passed unchanged as MK_GW_ADDRESSES.
Env BaseEnv(const ServicePorts& ports, const std::string& mkAddress, int maxPingMs) {
  return {
      {"VIDFORGE_VERSION", "2.5.1"},
      {"NET_INTERFACE_NAME", "lo"},
      {"NET_INTERFACE_ADDR_INDEX", "0"},
      {"USE_NET_INTERFACE_LISTENERS", "false"},
      {"GRPC_PORT", std::to_string(ports.grpc)},
      {"HTTP_PORT", std::to_string(ports.http)},
      {"PPROF_PORT", std::to_string(ports.pprof)},
      {"GRPC_DEFAULT_TIMEOUT_SEC", "3"},
      {"MIN_INTERNAL_UDP_PORT", std::to_string(ports.minUdp)},
      {"MAX_INTERNAL_UDP_PORT", std::to_string(ports.maxUdp)},
      {"MAX_PING_TIME_MS", std::to_string(maxPingMs)},
      {"REGULATIVE_PLI_INTERVAL_MS", "1000"},
      {"TRANSLATOR_REGULATIVE_NACK_INTERVAL_MS", "100"},
      {"RETRANSLATOR_VIDEO_BUFFER_SIZE_MS", "30000"},
      {"USE_GST_IMAGEFREEZE", "false"},
      {"MK_GW_ADDRESSES", mkAddress},
      {"MK_GW_USE_TLS", "false"},
      {"CONSUL_ENABLED", "false"},
      {"CONSUL_AGENT_HTTP_ADDR", "127.0.0.1:1"},
      {"CONSUL_TOKEN", ""},
      {"CONSUL_SERVICE_GROUP", "vidforge-e2e"},
      {"CONSUL_SERVICE_CHECK_PROTOCOL", "http"},
      {"CONSUL_SERVICE_CHECK_ENDPOINT", "/ping"},
      {"CONSUL_RE_REGISTER_TIME_SEC", "10s"},
      {"ORGANIZATION", "e2e-org"},
      {"LOG_LEVEL", "0"},
  };
}

namespace {
// A function-local static shared by UseServiceDir and ServiceDir. No lock guards it, so it must
// not change while a start reads it.
std::string& serviceDirOverride() {
  static std::string dir;
  return dir;
}
}  // namespace

void UseServiceDir(const std::string& dir) { serviceDirOverride() = dir; }

// An empty override falls back to the build tree's binary folder, which the VF_BINARY_DIR macro
// gives at compile time.
std::string ServiceDir() {
  if (!serviceDirOverride().empty()) return serviceDirOverride();
  return std::string(VF_BINARY_DIR) + "/cmd/vidforge";
}

std::unique_ptr<Service> Service::Start(const Env& env, const std::vector<std::string>& args,
                                        const Env& fromFile, const std::string& terminal,
                                        const std::string& dir) {
  // This must happen before the spawn: workers left behind when the service ends are re-parented
  // here, not to init, and the destructor can waitpid them.
  becomeSubreaper();
  std::vector<std::string> envStrings;
  // The key is the text before the first '='. An entry without '=' gets npos from find, and substr
  // then keeps the whole entry as its key.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!isServiceVariable(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
  }
  // The service variables come only from `env`, because every inherited one was dropped above.
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::unique_ptr<Service> s(new Service());
  // env_ is the test's view of the configuration, read by Port, WaitReady, the gRPC target and the
  // destructor's wait bound.
  s->env_ = env;
  s->env_.insert(fromFile.begin(), fromFile.end());  // keeps the entries of `env`
  // The working directory defaults to ServiceDir, which is where a relative "./pipeworker" gets
  // resolved.
  s->proc_ = workertest::Process::Start(workertest::Spawn{.path = ServiceDir() + "/vidforge",
                                                          .args = args,
                                                          .argv0 = "./vidforge",
                                                          .dir = dir.empty() ? ServiceDir() : dir,
                                                          .env = std::move(envStrings),
                                                          .terminal = terminal});
  auto grpcPort = s->env_.find("GRPC_PORT");
  s->channel_ = grpc::CreateChannel(
      "127.0.0.1:" + (grpcPort != s->env_.end() ? grpcPort->second : std::string("1")),
      grpc::InsecureChannelCredentials());
  s->stub_ = vidforge::Vidforge::NewStub(s->channel_);
  return s;
}

// On any failure the master is closed and set to -1, so Ok() reports false and device_ stays
// empty. ptsname_r is used to fill a local buffer.
Pty::Pty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return;
  char name[128];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0) {
    ::close(master_);
    master_ = -1;
    return;
  }
  device_ = name;
}

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
}

// True only when a single write takes the whole string. A short write or a closed master gives
// false.
bool Pty::Type(const std::string& keys) {
  return master_ >= 0 &&
         ::write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

Service::~Service() {
  // Kills the service if it still runs and reaps it; its workers write into
  // pipes of the service, not into ours, so the readers end with it.
  proc_.reset();
  // Falls back to 1500 when MAX_PING_TIME_MS is missing or not a number, the same default BaseEnv
  // uses.
  int maxPing = 1500;
  if (auto it = env_.find("MAX_PING_TIME_MS"); it != env_.end()) {
    try {
      maxPing = std::stoi(it->second);
    } catch (...) {
    }
  }
  // Gives the workers' ping watchdog time to end them before ReapWorkers kills them. With 1500 the
  // bound is 6500 ms.
  ReapWorkers(Ms(maxPing + 5000));
}

// Both phases share one deadline. The log-entry wait uses part of the time, and the port polling
// only gets what is left.
bool Service::WaitReady(Ms timeout) {
  const auto until = Clock::now() + timeout;
  auto serving = WaitEntry(
      [](const nlohmann::json& e) { return e.value("msg", "").rfind("Start serve at ", 0) == 0; },
      timeout);
  if (!serving) return false;
  // Port uses env_.at, so it throws if HTTP_PORT was never configured.
  const int http = Port("HTTP_PORT");
  while (Clock::now() < until) {
    // Stops early once the process has ended, so a failed start does not use up the timeout.
    if (!Running()) return false;
    if (tcpAccepts(http)) return true;
    std::this_thread::sleep_for(Ms(10));
  }
  return false;
}

std::string Service::Stdout() { return proc_->Stdout(); }

std::string Service::Stderr() { return proc_->Stderr(); }

bool Service::WaitStdout(const std::string& part, Ms timeout) {
  return proc_->WaitStdout(part, timeout);
}

bool Service::WaitStderr(const std::string& part, Ms timeout) {
  return proc_->WaitStderr(part, timeout);
}

// Each call parses all of standard output again from the start. Plain lines such as "version: …"
// are skipped by the '{' test, and parse errors give a discarded value instead of an exception.
std::vector<nlohmann::json> Service::Entries() {
  std::vector<nlohmann::json> out;
  std::istringstream in(Stdout());
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> Service::EntriesWithMsg(const std::string& msg) {
  std::vector<nlohmann::json> out;
  for (auto& e : Entries())
    if (e.value("msg", "") == msg) out.push_back(e);
  return out;
}

// The output size is taken before the scan. Output that arrives during the scan therefore still
// ends the wait on WaitStdoutBeyond, so the next pass sees it. The result is nullopt once that
// wait reports false.
std::optional<nlohmann::json> Service::WaitEntry(
    const std::function<bool(const nlohmann::json&)>& pred, Ms timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    const size_t seen = Stdout().size();
    for (auto& e : Entries())
      if (pred(e)) return e;
    const auto left = std::chrono::duration_cast<Ms>(until - Clock::now());
    // Clamps to zero so that a deadline already passed never becomes a negative wait.
    if (!proc_->WaitStdoutBeyond(seen, std::max(left, Ms(0)))) return std::nullopt;
  }
}

std::optional<nlohmann::json> Service::WaitMsg(const std::string& msg, Ms timeout) {
  return WaitEntry([&](const nlohmann::json& e) { return e.value("msg", "") == msg; }, timeout);
}

// The predicate ignores its entry and recounts every entry with this msg, keeping the last count.
// It runs once per entry on each pass, and the final comparison uses that count even after a
// timeout.
bool Service::WaitMsgCount(const std::string& msg, size_t n, Ms timeout) {
  size_t count = 0;
  WaitEntry(
      [&](const nlohmann::json&) {
        count = EntriesWithMsg(msg).size();
        return count >= n;
      },
      timeout);
  return count >= n;
}

void Service::Signal(int sig) { proc_->Signal(sig); }

std::vector<pid_t> Service::Workers() const {
  // Once the service has been reaped, its pid is no longer scanned for children.
  if (proc_->Reaped()) return {};
  return ChildrenNamed(proc_->Pid(), "pipeworker");
}

// Every 20 ms, ended workers (zombies) are reaped with WNOHANG. At the deadline the rest get
// SIGKILL and a blocking waitpid, so a killed worker ends with status -9. waitpid succeeds only
// for this process's own children.
std::vector<Service::WorkerEnd> Service::ReapWorkers(Ms timeout) {
  std::vector<WorkerEnd> ended;
  auto reap = [&](pid_t p, int flags, bool killed) {
    int st;
    if (::waitpid(p, &st, flags) != p) return;
    ended.push_back({p, WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st), killed});
  };
  const auto until = Clock::now() + timeout;
  for (;;) {
    for (pid_t p : ChildrenNamed(::getpid(), "pipeworker")) reap(p, WNOHANG, false);
    auto left = ChildrenNamed(::getpid(), "pipeworker");
    if (left.empty()) return ended;
    if (Clock::now() >= until) {
      for (pid_t p : left) {
        ::kill(p, SIGKILL);
        reap(p, 0, true);
      }
      return ended;
    }
    std::this_thread::sleep_for(Ms(20));
  }
}

vidforge::Vidforge::Stub& Service::Api() { return *stub_; }

// A stat line reads "pid (comm) state ppid …". The last ')' is used because comm can contain
// spaces or parentheses. For example, "123 (pipeworker) Z 456 …" gives name pipeworker, state Z
// and ppid 456.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string s;
    // A process that ended between readdir and open gives no line and is skipped.
    if (!std::getline(stat, s)) continue;
    const auto open = s.find('(');
    const auto close = s.rfind(')');
    // close + 4 makes sure that ") S" and at least one more character follow the name before
    // parsing goes on.
    if (open == std::string::npos || close == std::string::npos || close + 4 > s.size()) continue;
    const std::string name = s.substr(open + 1, close - open - 1);
    std::istringstream rest(s.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && name == comm) out.push_back(std::stoi(e->d_name));
  }
  ::closedir(d);
  return out;
}

// Callers pass .get() inside the call expression, so the context lives until that full expression
// ends.
std::unique_ptr<grpc::ClientContext> Ctx(Ms timeout) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + timeout);
  return c;
}

vidforge::AddVideoOutputRequest AddRequest(const std::string& id, const std::string& eventId,
                                           int targetPort, vidforge::Codecs inCodec,
                                           vidforge::Codecs outCodec) {
  vidforge::AddVideoOutputRequest r;
  r.set_eventid(eventId);
  r.set_id(id);
  r.mutable_targetaddress()->set_ip("127.0.0.1");
  r.mutable_targetaddress()->set_port(targetPort);
  r.set_outpayload(100);
  r.set_outssrc(4242);
  r.set_incodec(inCodec);
  r.set_outcodec(outCodec);
  auto* q = r.mutable_quality();
  q->set_width(320);
  q->set_height(240);
  q->set_bitratekbitsec(300);
  q->set_framerate(15);
  return r;
}

// The thread copies the ids under the lock and calls the API with the lock released, so Add and
// Remove never wait on a call in progress. The status of each call is ignored.
Pinger::Pinger(vidforge::Vidforge::Stub& api, Ms period) : api_(api), period_(period) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      const auto ids = ids_;
      lock.unlock();
      for (const auto& id : ids) {
        vidforge::SetOutputLiveRequest req;
        req.set_id(id);
        vidforge::SetOutputLiveResponse resp;
        api_.SetOutputLive(Ctx(Ms(2000)).get(), req, &resp);
      }
      lock.lock();
      // Only stop_ ends the wait early. An id added during the wait is sent at the next period.
      cv_.wait_for(lock, period_, [&] { return stop_; });
    }
  });
}

// stop_ is set under the lock, so the thread cannot miss it between its check and its wait. join
// waits for any call in progress, each of which has a 2000 ms deadline.
Pinger::~Pinger() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Pinger::Add(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    ids_.insert(id);
  }
  cv_.notify_all();
}

// An id erased while a pass is running can still get one more call from that pass's copy.
void Pinger::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}

// Returns the first matching line. An empty `part` matches the first line of the text.
std::string LineWith(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) return line;
  return "";
}

}  // namespace vf::e2e
