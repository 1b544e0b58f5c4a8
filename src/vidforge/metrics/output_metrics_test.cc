/*
 * Tests drive OutputMetrics only through its public calls: counters come from NewCounters, are
 * listed with Add, are bumped through their atomics, and are read back by serializing one Collect
 * and finding sample lines by their exact series text. Tests of worker usage write a small /proc
 * tree under the test temp directory and pass it as procRoot, and one also reads the real /proc
 * entry of the test process. A fake SentReader records the ports and secrets of every reading, so
 * a test can count the readings each scrape or row listing takes. The last test of the first block
 * uses the process-wide Outputs() and registration state, which RegisterOutputMetrics lets succeed
 * only once per process.
 */
#include "vidforge/metrics/output_metrics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vidforge/metrics/metrics.h"

namespace vf::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = OutputCounters::Clock;

// Each call serializes a fresh Collect, so every call is a new scrape: it reads /proc again and
// asks the sent reader again.
std::string text(const OutputMetrics& m) {
  return prometheus::TextSerializer().Serialize(m.Collect());
}

// The value of the sample line "<series> <value>" in an exposition text.
std::optional<std::string> sample(const std::string& text, const std::string& series) {
  // The trailing space makes the match exact, so a lookup of "vidforge_outputs" cannot hit a
  // longer name or a labelled series that begins with the same text; the first matching line wins.
  std::string prefix = series + " ";
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    // A last line without a newline still counts: its end is the end of the text, and the next
    // `at` then runs past the size and ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    at = end + 1;
  }
  return std::nullopt;
}

// Builds the series in the label order the exposition text is expected to use (event_id, then
// output_id, then any extra labels); `extra` must begin with a comma, e.g.
// series("x","o","e",",reason=\"signal\"") gives x{event_id="e",output_id="o",reason="signal"}.
std::string series(const std::string& name, const std::string& out, const std::string& ev,
                   const std::string& extra = "") {
  return name + "{event_id=\"" + ev + "\",output_id=\"" + out + "\"" + extra + "}";
}

TEST(OutputMetrics, SeriesFollowTheCountersAndLeaveWithTheirOutput) {
  OutputMetrics m;
  EXPECT_EQ(sample(text(m), "vidforge_outputs"), "0");
  EXPECT_EQ(text(m).find("output_id"), std::string::npos);

  auto a = m.NewCounters("out-a", "ev-1", Clock::now());
  auto b = m.NewCounters("out-b", "ev-1", Clock::now());
  a->inputPackets += 7;
  // The 7 packets counted here still show as 7 once the output is listed, because the series are
  // built from the counter values at scrape time.
  EXPECT_EQ(text(m).find("output_id"), std::string::npos) << "not listed before Add";
  m.Add(a);
  m.Add(b);
  a->inputBytes += 8400;
  a->lostPackets += 2;
  a->nackResent += 3;
  a->nackMissed += 1;
  a->keyFramesToEncoder += 4;
  a->keyFramesToCaller += 5;
  a->workerStarts += 2;
  // An exit code of -1 is counted under the reason "signal".
  a->WorkerExited(-1);
  a->droppedPaddingOnly += 6;
  a->droppedOtherSource += 9;
  a->droppedOverRate += 11;
  a->droppedQueueFull += 12;
  // The bool is expected to appear as a gauge reading 1, and as 0 for an output that never set it.
  a->inputUndecodable = true;
  b->inputPackets += 1;

  auto t = text(m);
  EXPECT_EQ(sample(t, "vidforge_outputs"), "2");
  struct Case {
    std::string name, value;
  } cases[] = {
      {"vidforge_output_input_packets_total", "7"},
      {"vidforge_output_input_bytes_total", "8400"},
      {"vidforge_output_input_lost_packets_total", "2"},
      {"vidforge_output_nack_resent_packets_total", "3"},
      {"vidforge_output_nack_missed_packets_total", "1"},
      {"vidforge_output_encoder_keyframe_requests_total", "4"},
      {"vidforge_output_caller_keyframe_requests_total", "5"},
      {"vidforge_output_worker_starts_total", "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sample(t, series(c.name, "out-a", "ev-1")), c.value) << c.name << "\n" << t;
    EXPECT_NE(t.find("# TYPE " + c.name + " counter\n"), std::string::npos) << c.name;
  }
  EXPECT_EQ(sample(t, series("vidforge_output_input_packets_total", "out-b", "ev-1")), "1");
  EXPECT_EQ(sample(t, series("vidforge_output_input_undecodable", "out-a", "ev-1")), "1");
  EXPECT_EQ(sample(t, series("vidforge_output_input_undecodable", "out-b", "ev-1")), "0");
  EXPECT_EQ(sample(t, series("vidforge_output_worker_exits_total", "out-a", "ev-1",
                             ",reason=\"signal\"")),
            "1");
  EXPECT_EQ(sample(t, series("vidforge_output_worker_exits_total", "out-b", "ev-1",
                             ",reason=\"signal\"")),
            "0");
  // Each drop counter has its own reason label: padding_only, other_source, rate and queue_full.
  for (auto [reason, value] : {std::pair{"padding_only", "6"},
                               {"other_source", "9"},
                               {"rate", "11"},
                               {"queue_full", "12"}}) {
    EXPECT_EQ(sample(t, series("vidforge_output_input_dropped_packets_total", "out-a", "ev-1",
                               fmt::format(",reason=\"{}\"", reason))),
              value)
        << reason;
  }

  // Removing an output takes every one of its series out of the next scrape, so no line carries
  // "out-a" any more, while the other output's series stay.
  m.Remove(a.get());
  t = text(m);
  EXPECT_EQ(sample(t, "vidforge_outputs"), "1");
  EXPECT_EQ(t.find("out-a"), std::string::npos) << t;
  EXPECT_EQ(sample(t, series("vidforge_output_input_packets_total", "out-b", "ev-1")), "1");
  m.Remove(b.get());
  m.Remove(b.get());  // twice: no effect
  t = text(m);
  EXPECT_EQ(t.find("output_id"), std::string::npos) << t;
  EXPECT_EQ(sample(t, "vidforge_outputs"), "0");
}

TEST(OutputMetrics, WorkerExitsCountByReason) {
  struct Case {
    int32_t exitCode;
    std::string reason;
  } cases[] = {{33, "ping_timeout"}, {34, "out_of_memory"}, {1, "exit_status"},
               {0, "exit_status"},   {255, "exit_status"},  {-1, "signal"}};
  for (const auto& c : cases) {
    OutputMetrics m;
    auto o = m.NewCounters("o", "e", Clock::now());
    m.Add(o);
    o->WorkerExited(c.exitCode);
    auto t = text(m);
    for (std::string reason : {"ping_timeout", "out_of_memory", "exit_status", "signal"}) {
      EXPECT_EQ(sample(t, series("vidforge_output_worker_exits_total", "o", "e",
                                 ",reason=\"" + reason + "\"")),
                reason == c.reason ? "1" : "0")
          << "exit code " << c.exitCode << ", reason " << reason;
    }
  }
}

TEST(OutputMetrics, FirstPacketIsObservedOncePerOutput) {
  OutputMetrics m;
  const auto start = Clock::now();
  auto a = m.NewCounters("a", "e", start);
  auto b = m.NewCounters("b", "e", start);
  // Neither output is ever listed, yet the histogram is observed: it belongs to the OutputMetrics
  // and is shared by every counter it hands out. Output a contributes 0.3 s and output b 0.04 s,
  // so the cumulative buckets hold 1 up to le 0.25 and 2 from le 0.5 on, and the sum is 0.34.
  a->FirstPacketForwarded(start + 300ms);
  a->FirstPacketForwarded(start + 20s);  // not the first any more
  b->FirstPacketForwarded(start + 40ms);
  auto t = text(m);
  const std::string h = "vidforge_output_first_packet_seconds";
  struct Case {
    std::string le, count;
  } cases[] = {{"0.05", "1"}, {"0.1", "1"}, {"0.25", "1"}, {"0.5", "2"},
               {"1", "2"},    {"10", "2"},  {"+Inf", "2"}};
  for (const auto& c : cases)
    EXPECT_EQ(sample(t, h + "_bucket{le=\"" + c.le + "\"}"), c.count) << c.le << "\n" << t;
  EXPECT_EQ(sample(t, h + "_count"), "2");
  EXPECT_EQ(sample(t, h + "_sum"), "0.34");
}

TEST(OutputMetrics, ProcStatParsing) {
  struct Case {
    std::string stat;
    std::optional<double> seconds;
  } cases[] = {
      // utime 250 and stime 50 ticks at 100 ticks per second.
      {"1234 (pipeworker) S 1 1234 1234 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 9 0 100 1 2\n", 3.0},
      // A command name with spaces and a ')' of its own.
      {"77 (a) b (c)) R 1 77 77 0 -1 0 0 0 0 0 7 3 0 0 20 0 1 0 5 1 2", 0.1},
      {"1234 (pipeworker) S 1 1234", std::nullopt},  // cut short
      {"1234 (pipeworker) S 1 1234 1234 0 -1 4194560 100 0 0 0 x 50 0", std::nullopt},
      {"no parenthesis at all", std::nullopt},
      {"", std::nullopt},
  };
  // The first case gives utime 250 plus stime 50 = 300 ticks / 100 = 3.0 s. In the second case the
  // fields are counted after the last ')', so utime 7 plus stime 3 gives 0.1 s; a short line or a
  // non-numeric field gives nothing.
  for (const auto& c : cases) EXPECT_EQ(CpuSecondsFromStat(c.stat, 100), c.seconds) << c.stat;
  // The second field of statm is the number of resident pages: 300 × 4096 bytes. A missing field
  // or a negative count gives nothing.
  EXPECT_EQ(ResidentBytesFromStatm("5000 300 100 10 0 200 0\n", 4096), 300.0 * 4096);
  EXPECT_EQ(ResidentBytesFromStatm("5000", 4096), std::nullopt);
  EXPECT_EQ(ResidentBytesFromStatm("5000 -3 1", 4096), std::nullopt);
}

TEST(OutputMetrics, WorkerUsageIsReadFromProcAtScrape) {
  // A small /proc of one process beside a real one: what the scrape shows
  // comes from the files as they are at scrape time.
  auto root = std::filesystem::path(::testing::TempDir()) /
              ("proc-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(root / "4242");
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(root / "4242" / name) << content;
  };
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // utime of 3 × ticks plus stime of 1 × ticks is 4 s at any tick rate, since the tick rate is
  // read from sysconf.
  write("stat", "4242 (pipeworker) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(3 * ticks) + " " +
                    std::to_string(ticks) + " 0 0 20 0 9 0 100 1 2\n");
  write("statm", "9000 1000 50 1 0 100 0\n");

  OutputMetrics m(root.string());
  auto o = m.NewCounters("o", "e", Clock::now());
  m.Add(o);
  const std::string cpu = series("vidforge_output_worker_cpu_seconds_total", "o", "e");
  const std::string rss = series("vidforge_output_worker_resident_memory_bytes", "o", "e");
  auto t = text(m);
  // With workerPid still 0 no usage series is served at all, not even a zero.
  EXPECT_FALSE(sample(t, cpu).has_value()) << "no worker runs yet";
  EXPECT_FALSE(sample(t, rss).has_value());

  o->workerPid = 4242;
  t = text(m);
  EXPECT_EQ(sample(t, cpu), "4") << t;
  EXPECT_EQ(sample(t, rss), std::to_string(1000 * page)) << t;
  // Rewriting the file changes the next scrape, to 5 × ticks + 0 = 5 s: the value is read again on
  // each scrape, not stored.
  write("stat", "4242 (pipeworker) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(5 * ticks) +
                    " 0 0 0 20 0 9 0 100 1 2\n");
  EXPECT_EQ(sample(text(m), cpu), "5");

  o->workerPid = 4243;  // gone from /proc: no series rather than a wrong one
  t = text(m);
  EXPECT_FALSE(sample(t, cpu).has_value()) << t;
  EXPECT_FALSE(sample(t, rss).has_value()) << t;
  std::filesystem::remove_all(root);

  // And the real /proc, on this very process.
  OutputMetrics real;
  auto self = real.NewCounters("self", "e", Clock::now());
  // The real /proc is read with this test process's own pid, and a running test process is
  // expected to have more than a megabyte resident.
  self->workerPid = static_cast<int32_t>(::getpid());
  real.Add(self);
  auto value =
      sample(text(real), series("vidforge_output_worker_resident_memory_bytes", "self", "e"));
  ASSERT_TRUE(value.has_value());
  EXPECT_GT(std::stod(*value), 1e6);
}

TEST(OutputMetrics, RowsShowEachListedOutputWithItsDescriptionAndFigures) {
  auto root = std::filesystem::path(::testing::TempDir()) /
              ("proc-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(root / "777");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::ofstream(root / "777" / "stat") << "777 (pipeworker) S 1 1 1 0 -1 0 0 0 0 0 " << 2 * ticks
                                       << " " << ticks << " 0 0 20 0 9 0 100 1 2\n";
  std::ofstream(root / "777" / "statm") << "9000 300 50 1 0 100 0\n";

  OutputMetrics m(root.string());
  const auto t0 = Clock::now();
  OutputDescription d{"VP8", "H264", 640, 360, 25, "10.0.0.1:40000", "127.0.0.1:5004"};
  // Output a was asked for 90 s before t0, so Rows(t0) gives it an age of 90 s.
  auto a = m.NewCounters("a", "ev", t0 - 90s, d);
  auto b = m.NewCounters("b", "ev2", t0 - 1s);
  EXPECT_TRUE(m.Rows(t0).empty()) << "not listed before Add";
  m.Add(a);
  m.Add(b);
  a->workerPid = 777;
  a->workerStarts += 3;
  a->inputPackets += 11;
  a->inputBytes += 1200;
  a->lostPackets += 1;
  a->nackResent += 2;
  a->nackMissed += 4;
  a->keyFramesToEncoder += 5;
  a->keyFramesToCaller += 6;
  a->WorkerExited(-1);
  // One exit by signal and one with status 3; together with three starts, the test expects 2
  // restarts.
  a->WorkerExited(3);

  auto rows = m.Rows(t0);
  ASSERT_EQ(rows.size(), 2u);
  const OutputRow& r = rows[0];
  EXPECT_EQ(r.outputID, "a");
  EXPECT_EQ(r.eventID, "ev");
  EXPECT_EQ(r.description.inCodec, "VP8");
  EXPECT_EQ(r.description.outCodec, "H264");
  EXPECT_EQ(r.description.width, 640);
  EXPECT_EQ(r.description.height, 360);
  EXPECT_EQ(r.description.frameRate, 25);
  EXPECT_EQ(r.description.inputAddress, "10.0.0.1:40000");
  EXPECT_EQ(r.description.targetAddress, "127.0.0.1:5004");
  EXPECT_DOUBLE_EQ(r.ageSeconds, 90);
  EXPECT_EQ(r.workerPid, 777);
  EXPECT_EQ(r.workerStarts, 3u);
  EXPECT_EQ(r.workerRestarts, 2u);
  struct Case {
    const char* name;
    uint64_t got, want;
  } cases[] = {
      {"inputPackets", r.inputPackets, 11},
      {"inputBytes", r.inputBytes, 1200},
      {"lostPackets", r.lostPackets, 1},
      {"nackResent", r.nackResent, 2},
      {"nackMissed", r.nackMissed, 4},
      {"keyFramesToEncoder", r.keyFramesToEncoder, 5},
      {"keyFramesToCaller", r.keyFramesToCaller, 6},
      {"exitsSignal", r.workerExitsSignal, 1},
      {"exitsStatus", r.workerExitsStatus, 1},
      {"exitsPingTimeout", r.workerExitsPingTimeout, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // 2 × ticks plus 1 × ticks gives 3 CPU seconds, and the 300 resident pages from statm give 300 ×
  // page bytes.
  EXPECT_EQ(r.workerCpuSeconds, 3.0);
  EXPECT_EQ(r.workerResidentBytes, 300.0 * static_cast<double>(page));

  // The second has no worker: no restarts counted below zero, no usage.
  EXPECT_EQ(rows[1].outputID, "b");
  EXPECT_EQ(rows[1].workerRestarts, 0u);
  EXPECT_FALSE(rows[1].workerCpuSeconds.has_value());
  EXPECT_FALSE(rows[1].workerResidentBytes.has_value());
  // Output b was added at t0 − 1 s, so at t0 − 5 s its age would be −4 s; the row shows 0 instead.
  EXPECT_DOUBLE_EQ(m.Rows(t0 - 5s)[1].ageSeconds, 0) << "a clock behind never gives a negative age";

  m.Remove(a.get());
  rows = m.Rows(t0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outputID, "b");
  std::filesystem::remove_all(root);
}

TEST(OutputMetrics, LabelValuesAreValidUtf8) {
  OutputMetrics m;
  // The lone 0xff byte is expected to come out as the three bytes of the UTF-8 replacement
  // character, while the valid two-byte é passes unchanged.
  auto o = m.NewCounters("out\xff", "caf\xc3\xa9", Clock::now());
  m.Add(o);
  EXPECT_TRUE(sample(text(m), series("vidforge_output_input_packets_total", "out\xef\xbf\xbd",
                                     "caf\xc3\xa9"))
                  .has_value());
}

TEST(OutputMetrics, AddAndRemoveWhileScraping) {
  OutputMetrics m;
  std::atomic<bool> done{false};
  // One thread scrapes without pause while the main thread adds and removes outputs 2000 times,
  // reusing three ids so the same label sets keep coming back; the test passes when nothing
  // crashes or deadlocks and no output is left listed.
  std::thread scraper([&] {
    while (!done) (void)m.Collect();
  });
  const std::string ids[] = {"o1", "o2", "o3"};
  for (int i = 0; i < 2000; ++i) {
    auto o = m.NewCounters(ids[i % 3], "e", Clock::now());
    m.Add(o);
    o->inputPackets++;
    m.Remove(o.get());
  }
  done = true;
  scraper.join();
  EXPECT_EQ(sample(text(m), "vidforge_outputs"), "0");
}

TEST(OutputMetrics, ProcessWideSeriesJoinTheScrapeOnceRegistered) {
  auto o = Outputs().NewCounters("pw", "e", Clock::now());
  Outputs().Add(o);
  // Before RegisterOutputMetrics the listed output stays out of ExpositionText. The second
  // registration below fails, so this test passes only on its first run in a process.
  EXPECT_EQ(ExpositionText().find("output_id=\"pw\""), std::string::npos);
  ASSERT_TRUE(RegisterOutputMetrics().ok());
  EXPECT_FALSE(RegisterOutputMetrics().ok());
  ASSERT_TRUE(RegisterMetrics().ok());
  IncUserInEvent("e", "org");
  auto t = ExpositionText();
  // The counters were never bumped, and the series still appear with a value of 0.
  EXPECT_EQ(sample(t, series("vidforge_output_input_packets_total", "pw", "e")), "0") << t;
  EXPECT_EQ(sample(t, "vidforge_events_count{event_id=\"e\",organization=\"org\"}"), "1") << t;
  Outputs().Remove(o.get());
  EXPECT_EQ(ExpositionText().find("output_id=\"pw\""), std::string::npos);
}

}  // namespace
}  // namespace vf::metrics

namespace vf::metrics {
namespace {

// Answers from a table by port, and records every reading it was asked for.
class FakeSentReader : public SentReader {
 public:
  std::vector<std::optional<SentCounts>> Read(const std::vector<WorkerEndpoint>& workers) override {
    // The fake is called from the scraping thread, so its tables are read and written under mu.
    std::lock_guard lock(mu);
    std::vector<int32_t> ports;
    for (const auto& w : workers) {
      ports.push_back(w.port);
      // Secrets pile up across all readings in one flat list, so the first reading's workers take
      // its first entries.
      secrets.push_back(w.secret);
    }
    readings.push_back(ports);
    std::vector<std::optional<SentCounts>> out;
    for (int32_t p : ports) {
      auto it = answers.find(p);
      // A port of 0 never gets an answer, even if the table has one, which matches the header's
      // rule for ports of 0.
      out.push_back(p > 0 && it != answers.end() ? std::optional(it->second) : std::nullopt);
    }
    return out;
  }
  std::mutex mu;
  std::map<int32_t, SentCounts> answers;       // guarded by mu
  std::vector<std::vector<int32_t>> readings;  // guarded by mu
  std::vector<std::string> secrets;            // guarded by mu; of every worker asked
};

// The sent series come from one reading per scrape (and per row listing) of
// the running workers only; an output whose worker did not answer, or has
// none running, has no sent series but keeps every other one.
TEST(OutputMetrics, SentSeriesComeFromOneReadingOfTheRunningWorkers) {
  auto reader = std::make_shared<FakeSentReader>();
  // The five values fill frames, packets, bytes, oversizedDropped and picturesDecoded in that
  // order; port 5003's answer leaves the last two at 0.
  reader->answers[5001] = {10, 25, 30000, 3, 12};
  reader->answers[5003] = {1, 2, 3};
  // No fake /proc exists at this root, so the made-up pids produce no usage series and only the
  // sent series are under test.
  OutputMetrics m("/nonexistent-proc", reader);
  struct Case {
    const char* id;
    int32_t port;
    int32_t pid;  // 0: no worker runs now
    std::optional<SentCounts> want;
  } cases[] = {
      {"answers", 5001, 4242, SentCounts{10, 25, 30000, 3, 12}},
      {"silent", 5002, 4243, std::nullopt},
      {"between-starts", 5003, 0, std::nullopt},  // its port would answer
      {"no-port", 0, 4244, std::nullopt},
  };
  std::vector<std::shared_ptr<OutputCounters>> counters;
  for (const auto& c : cases) {
    OutputDescription d;
    d.workerPort = c.port;
    d.workerSecret = std::string("secret-of-") + c.id;
    auto oc = m.NewCounters(c.id, "ev", Clock::now(), d);
    oc->workerPid = c.pid;
    oc->inputPackets += 1;
    m.Add(oc);
    counters.push_back(oc);
  }

  const std::string t = text(m);
  {
    std::lock_guard lock(reader->mu);
    ASSERT_EQ(reader->readings.size(), 1u) << "one reading per scrape";
    // between-starts is asked with port 0 because it has no pid, even though its port would
    // answer, and no-port has port 0 of its own; each output still takes one slot, so the answers
    // line up with the listing order.
    EXPECT_EQ(reader->readings[0], (std::vector<int32_t>{5001, 5002, 0, 0}));
    // Each running worker is asked with its own output's secret.
    EXPECT_EQ(reader->secrets[0], "secret-of-answers");
    EXPECT_EQ(reader->secrets[1], "secret-of-silent");
  }
  // Rows takes its own reading, which makes two readings in total so far.
  const auto rows = m.Rows(Clock::now());
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(sample(t, series("vidforge_output_input_packets_total", c.id, "ev")), "1");
    // Pointers to members pair each sent family with the field it should show, so one loop checks
    // all five families for each case.
    const std::pair<const char*, uint64_t SentCounts::*> names[] = {
        {"vidforge_output_sent_frames_total", &SentCounts::frames},
        {"vidforge_output_sent_packets_total", &SentCounts::packets},
        {"vidforge_output_sent_bytes_total", &SentCounts::bytes},
        {"vidforge_output_oversized_pictures_dropped_total", &SentCounts::oversizedDropped},
        {"vidforge_output_decoded_pictures_total", &SentCounts::picturesDecoded}};
    for (const auto& [name, field] : names) {
      auto got = sample(t, series(name, c.id, "ev"));
      if (c.want) {
        EXPECT_EQ(got, std::to_string((*c.want).*field)) << name;
      } else {
        EXPECT_EQ(got, std::nullopt) << name;
      }
    }
    ASSERT_EQ(rows[i].sent.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*rows[i].sent, *c.want);
      EXPECT_EQ(rows[i].sent->frames, c.want->frames);
      EXPECT_EQ(rows[i].sent->packets, c.want->packets);
      EXPECT_EQ(rows[i].sent->bytes, c.want->bytes);
      EXPECT_EQ(rows[i].sent->oversizedDropped, c.want->oversizedDropped);
    }
  }
  {
    std::lock_guard lock(reader->mu);
    EXPECT_EQ(reader->readings.size(), 2u) << "one reading for all rows";
  }

  // No worker answers: the sent families leave the scrape entirely.
  {
    std::lock_guard lock(reader->mu);
    reader->answers.clear();
  }
  // Once no worker answers, the scrape holds no line at all that begins with the sent prefix, so
  // these families are left out entirely, not served empty.
  EXPECT_EQ(text(m).find("vidforge_output_sent_"), std::string::npos);
  // Removing the outputs keeps them from outliving the test in this OutputMetrics.
  for (auto& c : counters) m.Remove(c.get());
}

}  // namespace
}  // namespace vf::metrics
