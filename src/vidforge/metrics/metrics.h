#pragma once

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace vf::metrics {

// The service's two metric families: the time of each control call
// ("vidforge_request_processing_time_ms", histogram by "request") and the
// number of running outputs per event ("vidforge_events_count", gauge by
// "event_id" and "organization").
//
// The families come into being when Register puts them into a registry;
// until then updates have nowhere to go and are dropped (the service
// registers at start-up, before any control call is served). A family shows
// in the exposition only once it has a series. An event's gauge series ends
// with the event's last output: it is removed when its count drops back to
// 0, so the exposition holds only events that run now. Request-time series
// stay (one per control method). Updates are safe from any thread, also
// while the registry is scraped.
class Metrics {
 public:
  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Registers the histogram family, then the gauge family. The first failure
  // is returned at once (the gauge is then not registered); registering in a
  // registry that already has the families fails.
  absl::Status Register(prometheus::Registry& registry);

  // One observation of a control call's time in milliseconds.
  void SetRequestTime(std::string_view request, double milliseconds);
  // One more (one less) running output of the event. The series goes when
  // its count reaches 0 and comes back with the event's next output.
  void IncUserInEvent(std::string_view eventID, std::string_view organization);
  void DecUserInEvent(std::string_view eventID, std::string_view organization);

 private:
  // Adds 1 (delta > 0) or subtracts 1 from the event's series, creating it
  // when missing and removing it when it reaches 0.
  void changeUsersInEvent(std::string_view eventID, std::string_view organization, int delta);

  std::atomic<prometheus::Family<prometheus::Histogram>*> requestTime_{nullptr};
  std::atomic<prometheus::Family<prometheus::Gauge>*> eventsCount_{nullptr};
  // Makes the look-up, change and removal of an event series one step, so
  // that an increment never lands on a series that a decrement of the same
  // event is removing (the removal frees it).
  std::mutex eventsMu_;
};

// The process-wide registry behind "/metrics". A family name can be added
// only once; a second addition throws, which Register turns into an error.
prometheus::Registry& DefaultRegistry();

// The process-wide Metrics object and its operations.
Metrics& Default();
absl::Status RegisterMetrics();  // Default().Register(DefaultRegistry())
void SetRequestTime(std::string_view request, double milliseconds);
void IncUserInEvent(std::string_view eventID, std::string_view organization);
void DecUserInEvent(std::string_view eventID, std::string_view organization);

// A label value as the exposition shows it: a byte that is not part of
// valid UTF-8 becomes U+FFFD, so the exposition stays readable.
std::string SanitizeLabelValue(std::string_view s);

// The Prometheus text exposition of a registry (of DefaultRegistry() and,
// once registered, the output metrics when none is given), as served at
// "/metrics".
std::string ExpositionText(const prometheus::Registry& registry);
std::string ExpositionText();

// The content type of ExpositionText().
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4";

}  // namespace vf::metrics
