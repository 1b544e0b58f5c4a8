// The live view of the outputs ("/outputs" on the admin listener, and
// vidforgectl ls on it) of a running service with the real worker: one row per output
// with what it was asked for and its figures; a removed output leaves it.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/api_test_fixture.h"
#include "worker/process.h"

namespace vf::e2e {
namespace {

class OutputsViewTest : public ServiceApiTest {
 protected:
  // The answer of "/outputs": its rows by id.
  std::map<std::string, nlohmann::json> Rows() {
    httplib::Client http("127.0.0.1", ports_.pprof);
    http.set_connection_timeout(5);
    http.set_read_timeout(5);
    auto res = http.Get("/outputs");
    EXPECT_TRUE(res && res->status == 200);
    std::map<std::string, nlohmann::json> rows;
    if (!res) return rows;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto answer = nlohmann::json::parse(res->body);
    for (const auto& row : answer.at("outputs")) rows[row.at("id").get<std::string>()] = row;
    return rows;
  }

  std::pair<int, std::string> Ls(std::vector<std::string> args) {
    const std::string ctl = std::string(VF_BINARY_DIR) + "/cmd/vidforgectl/vidforgectl";
    args.insert(args.begin(), {"ls", "-http=127.0.0.1:" + std::to_string(ports_.pprof)});
    auto p = workertest::Process::Start(ctl, args);
    auto status = p->WaitExit(20s);
    return {status.value_or(-1000), p->Stdout() + p->Stderr()};
  }
};

TEST_F(OutputsViewTest, TwoOutputsAreListedWithTheirFieldsAndLeaveWhenRemoved) {
  StartService();
  EXPECT_TRUE(Rows().empty());

  struct Wanted {
    std::string id, event;
    vidforge::Codecs in, out;
    int target;
    int input = 0;  // the port AddVideoOutput answered
  } wanted[] = {
      {"lv-1", "ev-a", vidforge::VP8, vidforge::VP8, target_},
      {"lv-2", "ev-b", vidforge::VP8, vidforge::H264, target_ + 1},
  };
  for (auto& w : wanted) {
    vidforge::AddVideoOutputResponse added;
    ASSERT_TRUE(Add(AddRequest(w.id, w.event, w.target, w.in, w.out), &added).ok()) << Output();
    pinger_->Add(w.id);
    w.input = added.inputaddress().port();
    // The address is that of the answer, host included.
    EXPECT_EQ(added.inputaddress().ip(), "127.0.0.1");
  }
  ASSERT_TRUE(WaitWorkers(2, 10s)) << Output();
  // Both workers' pids show once they are known to the service.
  const auto until = Clock::now() + 10s;
  auto rows = Rows();
  while (Clock::now() < until && !(rows.size() == 2 && rows["lv-1"].value("worker_pid", 0) > 0 &&
                                   rows["lv-2"].value("worker_pid", 0) > 0)) {
    std::this_thread::sleep_for(50ms);
    rows = Rows();
  }
  ASSERT_EQ(rows.size(), 2u);
  const auto workers = service_->Workers();
  for (const auto& w : wanted) {
    SCOPED_TRACE(w.id);
    const auto& r = rows.at(w.id);
    EXPECT_EQ(r["event"], w.event);
    EXPECT_EQ(r["in_codec"], vidforge::Codecs_Name(w.in));
    EXPECT_EQ(r["out_codec"], vidforge::Codecs_Name(w.out));
    EXPECT_EQ(r["width"], 320);
    EXPECT_EQ(r["height"], 240);
    EXPECT_EQ(r["frame_rate"], 15);
    EXPECT_EQ(r["input_address"], "127.0.0.1:" + std::to_string(w.input));
    EXPECT_EQ(r["target_address"], "127.0.0.1:" + std::to_string(w.target));
    EXPECT_GE(r["age_seconds"].get<double>(), 0.0);
    EXPECT_LT(r["age_seconds"].get<double>(), 60.0);
    const int pid = r["worker_pid"].get<int>();
    EXPECT_NE(std::find(workers.begin(), workers.end(), pid), workers.end()) << r.dump();
    EXPECT_EQ(r["worker_restarts"], 0);
    EXPECT_EQ(r["worker_starts"], 1);
    EXPECT_EQ(r["input_packets"], 0);
    EXPECT_GT(r["worker_rss_bytes"].get<double>(), 1e5) << r.dump();
    EXPECT_TRUE(r["worker_cpu_seconds"].is_number()) << r.dump();
  }

  // A killed worker is replaced: its row shows the restart and the new pid.
  const int oldPid = rows["lv-1"]["worker_pid"].get<int>();
  ASSERT_EQ(::kill(oldPid, SIGKILL), 0);
  const auto restartBy = Clock::now() + 10s;
  do {
    std::this_thread::sleep_for(50ms);
    rows = Rows();
  } while (Clock::now() < restartBy && !(rows["lv-1"].value("worker_restarts", 0) == 1 &&
                                         rows["lv-1"].value("worker_pid", 0) > 0));
  EXPECT_EQ(rows["lv-1"]["worker_restarts"], 1) << rows["lv-1"].dump();
  EXPECT_EQ(rows["lv-1"]["worker_exits"]["signal"], 1) << rows["lv-1"].dump();
  EXPECT_NE(rows["lv-1"]["worker_pid"], oldPid);
  EXPECT_EQ(rows["lv-2"]["worker_restarts"], 0);

  // vidforgectl ls: a head line and one line per output.
  auto [code, table] = Ls({});
  EXPECT_EQ(code, 0) << table;
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 3) << table;
  for (const auto& w : wanted) {
    EXPECT_NE(table.find(w.id + " "), std::string::npos) << table;
    EXPECT_NE(table.find("127.0.0.1:" + std::to_string(w.input) + " "), std::string::npos) << table;
  }
  EXPECT_NE(table.find("VP8>H264"), std::string::npos) << table;
  auto [jsonCode, json] = Ls({"-json"});
  EXPECT_EQ(jsonCode, 0) << json;
  EXPECT_EQ(nlohmann::json::parse(json).at("outputs").size(), 2u) << json;

  pinger_->Remove("lv-1");
  ASSERT_TRUE(Remove("lv-1").ok());
  ASSERT_TRUE(service_->WaitMsg("transcoder lv-1 removed, eventID = ev-a", 5s)) << Output();
  rows = Rows();
  EXPECT_EQ(rows.count("lv-1"), 0u);
  EXPECT_EQ(rows.count("lv-2"), 1u);
  pinger_->Remove("lv-2");
  ASSERT_TRUE(Remove("lv-2").ok());
  ASSERT_TRUE(service_->WaitMsg("transcoder lv-2 removed, eventID = ev-b", 5s)) << Output();
  EXPECT_TRUE(Rows().empty());
}

// The operators' pages (outputs, drain, process figures, profiles) are on the
// admin listener only; the public HTTP port keeps what Consul and Prometheus
// read. A drain asked of the public port does nothing.
TEST_F(OutputsViewTest, AdminPagesAreServedOnTheAdminListenerOnly) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto send = [](int port, const std::string& method, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    httplib::Request req;
    req.method = method;
    req.path = path;
    auto res = client.send(req);
    return res ? res->status : -1;
  };
  struct Case {
    std::string method, path;
    int onPublic, onAdmin;
  } cases[] = {
      {"GET", "/outputs", 404, 200},
      {"GET", "/outputs?pretty", 404, 200},
      {"GET", "/debug/vars", 404, 200},
      {"GET", "/debug/pprof/", 404, 200},
      {"GET", "/debug/pprof/profile?seconds=0", 404, 400},
      {"POST", "/drain", 404, -2},  // the admin drain is the operator test's
      {"GET", "/metrics", 200, 404},
      {"GET", "/service-info", 200, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(send(ports_.http, c.method, c.path), c.onPublic);
    if (c.onAdmin != -2) EXPECT_EQ(send(ports_.pprof, c.method, c.path), c.onAdmin);
  }
  // The public POST /drain drained nothing: outputs are still taken.
  EXPECT_EQ(service_->Stdout().find("vidforge drain"), std::string::npos) << Output();
  EXPECT_GT(AddLive("adm-1", "ev-adm"), 0) << Output();
  pinger_->Remove("adm-1");
  EXPECT_TRUE(Remove("adm-1").ok());
}

}  // namespace
}  // namespace vf::e2e
