/*
 * Implements the process's two Prometheus families and the helpers that feed and expose them.
 * Register builds the families in a registry and publishes their pointers through atomics. Every
 * update loads the pointer and drops itself while the pointer is still null, so calls made before
 * registration do nothing. Label values pass through SanitizeLabelValue before they become series
 * labels. The singletons and ExpositionText serialize the default registry, plus the output
 * metrics once RegisterOutputMetrics has run, into the text served at /metrics.
 */
#include "vidforge/metrics/metrics.h"

#include <prometheus/text_serializer.h>

#include <exception>

#include "tools/text/utf8.h"
#include "vidforge/metrics/output_metrics.h"

namespace vf::metrics {

namespace {

// One static list of bounds in milliseconds, reused for every request series. An observation
// counts in each bucket whose bound is at least its value, so 50 counts under le 50 and every
// larger bound.
const prometheus::Histogram::BucketBoundaries& requestBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets{1,   5,   10,   50,   100,
                                                               200, 500, 1000, 5000, 10000};
  return buckets;
}

}  // namespace

std::string SanitizeLabelValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = text::Utf8SequenceLength(s, i);
    // A zero length marks a byte that starts no valid sequence. That byte alone is replaced by the
    // three-byte UTF-8 form of U+FFFD, and the scan moves on by one byte, so each bad byte gets
    // its own replacement character.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

absl::Status Metrics::Register(prometheus::Registry& registry) {
  try {
    auto& histogram = prometheus::BuildHistogram()
                          .Name("vidforge_request_processing_time_ms")
                          .Help("Histogram of response time for handler in mseconds")
                          .Register(registry);
    // The release store pairs with the acquire loads in the update methods, so a thread that sees
    // the pointer also sees the fully built family.
    requestTime_.store(&histogram, std::memory_order_release);
  } catch (const std::exception& e) {
    // The registry throws when a family of that name already exists. The exception text becomes
    // the AlreadyExists error, and the gauge family is never built.
    return absl::AlreadyExistsError(e.what());
  }
  try {
    auto& gauge = prometheus::BuildGauge()
                      .Name("vidforge_events_count")
                      .Help("show events info")
                      .Register(registry);
    eventsCount_.store(&gauge, std::memory_order_release);
  } catch (const std::exception& e) {
    return absl::AlreadyExistsError(e.what());
  }
  return absl::OkStatus();
}

void Metrics::SetRequestTime(std::string_view request, double milliseconds) {
  auto* family = requestTime_.load(std::memory_order_acquire);
  if (family == nullptr) return;
  // Add returns the existing series for this label set or creates it, so the first call for each
  // request name makes its series.
  family->Add({{"request", SanitizeLabelValue(request)}}, requestBuckets()).Observe(milliseconds);
}

void Metrics::changeUsersInEvent(std::string_view eventID, std::string_view organization,
                                 int delta) {
  auto* family = eventsCount_.load(std::memory_order_acquire);
  if (family == nullptr) return;
  const prometheus::Labels labels{{"event_id", SanitizeLabelValue(eventID)},
                                  {"organization", SanitizeLabelValue(organization)}};
  // Labels are built outside the lock. From here, the look-up, the change and the possible removal
  // form one step, so a concurrent increment of the same event cannot touch a series this call
  // frees.
  std::lock_guard lock(eventsMu_);
  prometheus::Gauge& gauge = family->Add(labels);
  // Any delta that is not positive, 0 included, decrements. Example: inc, inc, dec, dec gives 1,
  // 2, 1, 0; at 0 the series is removed, and the next increment makes a new one at 1.
  if (delta > 0)
    gauge.Increment();
  else
    gauge.Decrement();
  // Counts are whole numbers, exact in a double.
  if (gauge.Value() <= 0) family->Remove(&gauge);
}

void Metrics::IncUserInEvent(std::string_view eventID, std::string_view organization) {
  changeUsersInEvent(eventID, organization, 1);
}

void Metrics::DecUserInEvent(std::string_view eventID, std::string_view organization) {
  changeUsersInEvent(eventID, organization, -1);
}

prometheus::Registry& DefaultRegistry() {
  // Never destroyed: threads may still update or scrape while the process exits.
  static auto* registry = new prometheus::Registry(prometheus::Registry::InsertBehavior::Throw);
  return *registry;
}

Metrics& Default() {
  static auto* metrics = new Metrics();
  return *metrics;
}

// A second call fails with AlreadyExists, because the default registry throws on duplicate names.
absl::Status RegisterMetrics() { return Default().Register(DefaultRegistry()); }

void SetRequestTime(std::string_view request, double milliseconds) {
  Default().SetRequestTime(request, milliseconds);
}

void IncUserInEvent(std::string_view eventID, std::string_view organization) {
  Default().IncUserInEvent(eventID, organization);
}

void DecUserInEvent(std::string_view eventID, std::string_view organization) {
  Default().DecUserInEvent(eventID, organization);
}

std::string ExpositionText(const prometheus::Registry& registry) {
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

std::string ExpositionText() {
  auto families = DefaultRegistry().Collect();
  // The output families live outside the registry and are appended only after
  // RegisterOutputMetrics has set its flag.
  if (OutputMetricsRegistered()) {
    auto outputs = Outputs().Collect();
    families.insert(families.end(), std::make_move_iterator(outputs.begin()),
                    std::make_move_iterator(outputs.end()));
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace vf::metrics
