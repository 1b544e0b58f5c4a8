/*
 * Checks the Metrics families through the text exposition of a private registry in each test. The
 * tests cover which families appear, the fixed request-time buckets, the per-event gauge and the
 * removal of ended events, registration errors, label sanitizing, and counts kept under concurrent
 * updates and scrapes. The sample helper finds a value by its full series text, so each
 * expectation spells the exact label order the serializer writes. The last test uses the
 * process-wide singletons instead of a private registry.
 */
#include "vidforge/metrics/metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vf::metrics {
namespace {

using prometheus::Registry;

// The value of the sample line "<series> <value>" in an exposition text.
std::optional<std::string> sample(const std::string& text, const std::string& series) {
  // Lines are scanned one at a time; the value is everything after the series text and its space.
  // The first matching line wins, and a series that never appears gives nullopt.
  std::string prefix = series + " ";
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    at = end + 1;
  }
  return std::nullopt;
}

const std::string kAdd = "/vidforge.Vidforge/AddVideoOutput";
const std::string kHist = "vidforge_request_processing_time_ms";

// The sample name of one histogram bucket as the serializer writes it, with the request label
// before le.
std::string bucket(const std::string& request, const std::string& le) {
  return kHist + "_bucket{request=\"" + request + "\",le=\"" + le + "\"}";
}

// The gauge series of one event, with event_id before organization as the serializer orders them.
std::string events(const std::string& event, const std::string& org) {
  return "vidforge_events_count{event_id=\"" + event + "\",organization=\"" + org + "\"}";
}

TEST(Metrics, FamilyAppearsOnlyWithItsFirstSeries) {
  Registry reg(Registry::InsertBehavior::Throw);
  Metrics m;
  ASSERT_TRUE(m.Register(reg).ok());
  // Registered families that have no series are left out of the text entirely, so a fresh registry
  // exposes nothing.
  EXPECT_EQ(ExpositionText(reg), "");

  m.SetRequestTime(kAdd, 3);
  auto text = ExpositionText(reg);
  EXPECT_NE(
      text.find("# HELP vidforge_request_processing_time_ms Histogram of response time for "
                "handler in mseconds\n# TYPE vidforge_request_processing_time_ms histogram\n"),
      std::string::npos)
      << text;
  // A histogram series brings in only its own family; the gauge family stays out until an event is
  // counted.
  EXPECT_EQ(text.find("vidforge_events_count"), std::string::npos) << text;

  m.IncUserInEvent("e1", "org");
  text = ExpositionText(reg);
  EXPECT_NE(text.find("# HELP vidforge_events_count show events info\n"
                      "# TYPE vidforge_events_count gauge\n"),
            std::string::npos)
      << text;
}

TEST(Metrics, RequestTimesFillTheFixedBuckets) {
  Registry reg(Registry::InsertBehavior::Throw);
  Metrics m;
  ASSERT_TRUE(m.Register(reg).ok());
  m.SetRequestTime(kAdd, 0);  // a 0.7 ms call arrives as whole milliseconds
  m.SetRequestTime(kAdd, 12000);
  m.SetRequestTime(kAdd, 50);
  m.SetRequestTime("/vidforge.Vidforge/RemoveOutput", 7);
  auto text = ExpositionText(reg);
  // Buckets are cumulative. 0 falls in every bucket, 50 joins from le 50 upward, and 12000 exceeds
  // the largest bound, so only +Inf counts all three observations.
  struct Case {
    std::string le, count;
  } cases[] = {{"1", "1"},    {"5", "1"},     {"10", "1"},  {"50", "2"},
               {"100", "2"},  {"200", "2"},   {"500", "2"}, {"1000", "2"},
               {"5000", "2"}, {"10000", "2"}, {"+Inf", "3"}};
  for (const auto& c : cases) EXPECT_EQ(sample(text, bucket(kAdd, c.le)), c.count) << c.le;
  EXPECT_EQ(sample(text, kHist + "_count{request=\"" + kAdd + "\"}"), "3");
  // The sum adds the raw observations: 0 + 12000 + 50 = 12050.
  EXPECT_EQ(sample(text, kHist + "_sum{request=\"" + kAdd + "\"}"), "12050");
  // 7 ms on another request has its own series: it lies above the 5 bound and inside the 10 bound.
  EXPECT_EQ(sample(text, bucket("/vidforge.Vidforge/RemoveOutput", "5")), "0");
  EXPECT_EQ(sample(text, bucket("/vidforge.Vidforge/RemoveOutput", "10")), "1");
  // Only the ten fixed bounds and +Inf appear; no bucket exists beyond 10000.
  EXPECT_FALSE(sample(text, bucket(kAdd, "20000")).has_value());
}

TEST(Metrics, EventGaugeCountsPerEventAndDropsEndedSeries) {
  Registry reg(Registry::InsertBehavior::Throw);
  Metrics m;
  ASSERT_TRUE(m.Register(reg).ok());
  m.IncUserInEvent("e1", "acme");
  m.IncUserInEvent("e1", "acme");
  m.IncUserInEvent("e2", "acme");
  auto text = ExpositionText(reg);
  // Each event has its own series: two outputs of e1 and one of e2.
  EXPECT_EQ(sample(text, events("e1", "acme")), "2");
  EXPECT_EQ(sample(text, events("e2", "acme")), "1");
  // A decrement lowers one event without touching the other.
  m.DecUserInEvent("e1", "acme");
  text = ExpositionText(reg);
  EXPECT_EQ(sample(text, events("e1", "acme")), "1");
  m.DecUserInEvent("e1", "acme");
  text = ExpositionText(reg);
  // At 0 the series is removed outright, not kept with the value 0.
  EXPECT_FALSE(sample(text, events("e1", "acme")).has_value()) << "the event's last output ended";
  EXPECT_EQ(text.find("event_id=\"e1\""), std::string::npos) << text;
  EXPECT_EQ(sample(text, events("e2", "acme")), "1");
  m.IncUserInEvent("e3", "");  // organisation unset
  EXPECT_EQ(sample(ExpositionText(reg), events("e3", "")), "1");
  // An ended event that comes back starts again from 1.
  m.IncUserInEvent("e1", "acme");
  EXPECT_EQ(sample(ExpositionText(reg), events("e1", "acme")), "1");
}

TEST(Metrics, EndedEventsLeaveNothingBehind) {
  Registry reg(Registry::InsertBehavior::Throw);
  Metrics m;
  ASSERT_TRUE(m.Register(reg).ok());
  const std::string longId(256, 'x');
  // A thousand distinct long event ids, each brought up to 2 and back to 0, must leave no series
  // and no family behind.
  for (int i = 0; i < 1000; ++i) {
    const std::string event = longId + std::to_string(i);
    m.IncUserInEvent(event, "org");
    m.IncUserInEvent(event, "org");
    m.DecUserInEvent(event, "org");
    m.DecUserInEvent(event, "org");
  }
  // With no event running the family has no series and leaves the scrape.
  EXPECT_EQ(ExpositionText(reg), "");
  // The registry's own Collect is empty too, not only the serialized text.
  EXPECT_TRUE(reg.Collect().empty());
}

TEST(Metrics, ConcurrentIncrementsAndRemovalsOfOneEvent) {
  // Each thread repeatedly brings the shared event from its own count up
  // and back down, so the series is removed and made again all the time
  // while others change it: no change may be lost and no change may land on
  // a removed series (the sanitizer build would see the freed one).
  Registry reg(Registry::InsertBehavior::Throw);
  Metrics m;
  ASSERT_TRUE(m.Register(reg).ok());
  // Each thread's loop nets zero, and then the thread adds one, so the final count must equal the
  // number of threads.
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        m.IncUserInEvent("shared", "o");
        m.DecUserInEvent("shared", "o");
      }
      m.IncUserInEvent("shared", "o");  // each thread leaves one output running
    });
  // A change that lands on a removed series shows as a count below 0 on
  // the series made after it.
  int negative = 0;
  // Scrapes run while the threads change the series, so a negative value is caught at any moment
  // it shows.
  for (int i = 0; i < 200; ++i) {
    auto value = sample(ExpositionText(reg), events("shared", "o"));
    if (value && value->starts_with("-")) ++negative;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(negative, 0);
  // Four threads each leaving one output running gives exactly 4.
  EXPECT_EQ(sample(ExpositionText(reg), events("shared", "o")), std::to_string(kThreads));
  for (int t = 0; t < kThreads; ++t) m.DecUserInEvent("shared", "o");
  // Taking those four back to 0 removes the series, and with it the family, from the text.
  EXPECT_EQ(ExpositionText(reg), "");
}

TEST(Metrics, SecondRegistrationFailsAndLeavesTheFirstWorking) {
  Registry reg(Registry::InsertBehavior::Throw);
  Metrics m;
  ASSERT_TRUE(m.Register(reg).ok());
  Metrics other;
  // The names are already taken in reg, so a second Register fails both for the same object and
  // for another Metrics; m keeps its working families.
  EXPECT_FALSE(m.Register(reg).ok());
  EXPECT_FALSE(other.Register(reg).ok());
  m.IncUserInEvent("e1", "o");
  other.IncUserInEvent("e1", "o");  // never registered: dropped
  EXPECT_EQ(sample(ExpositionText(reg), events("e1", "o")), "1");
}

TEST(Metrics, InvalidUtf8LabelValuesAreReplaced) {
  Registry reg(Registry::InsertBehavior::Throw);
  Metrics m;
  ASSERT_TRUE(m.Register(reg).ok());
  // The lone invalid byte in the event id is replaced, while the valid two-byte sequence in the
  // organization passes through unchanged.
  m.IncUserInEvent("ev\xff", "caf\xc3\xa9");
  EXPECT_EQ(sample(ExpositionText(reg), events("ev\xef\xbf\xbd", "caf\xc3\xa9")), "1");
}

TEST(Metrics, ConcurrentUpdatesWhileScraping) {
  Registry reg(Registry::InsertBehavior::Throw);
  Metrics m;
  ASSERT_TRUE(m.Register(reg).ok());
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        m.IncUserInEvent("e", "o");
        m.SetRequestTime(kAdd, i % 20);
      }
    });
  // Twenty scrapes run alongside the updates; after the join, no increment or observation may be
  // missing.
  for (int i = 0; i < 20; ++i) ExpositionText(reg);
  for (auto& t : threads) t.join();
  auto text = ExpositionText(reg);
  // 4 threads times 2000 updates each gives 8000, on both the gauge and the histogram count.
  EXPECT_EQ(sample(text, events("e", "o")), std::to_string(kThreads * kEach));
  EXPECT_EQ(sample(text, kHist + "_count{request=\"" + kAdd + "\"}"),
            std::to_string(kThreads * kEach));
}

TEST(Metrics, ProcessWideRegistry) {
  SetRequestTime(kAdd, 1);  // before registration: nowhere to go, no crash
  ASSERT_TRUE(RegisterMetrics().ok());
  // The process-wide registry rejects a second registration like any other registry.
  EXPECT_FALSE(RegisterMetrics().ok());
  // The observation made before registration was dropped, so nothing is exposed yet.
  EXPECT_EQ(ExpositionText(), "");
  SetRequestTime(kAdd, 4);
  IncUserInEvent("e9", "org");
  IncUserInEvent("e9", "org");
  DecUserInEvent("e9", "org");
  auto text = ExpositionText();
  // Only the observation made after registration counts.
  EXPECT_EQ(sample(text, kHist + "_count{request=\"" + kAdd + "\"}"), "1");
  EXPECT_EQ(sample(text, events("e9", "org")), "1");
  DecUserInEvent("e9", "org");
  // The process-wide gauge also drops its series at 0.
  EXPECT_FALSE(sample(ExpositionText(), events("e9", "org")).has_value());
}

}  // namespace
}  // namespace vf::metrics
