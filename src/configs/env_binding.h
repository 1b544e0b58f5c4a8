#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "configs/config.h"

namespace vf::configs {

// Looks a variable up: its value when present (possibly empty), else nullopt.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment as an EnvLookup.
std::optional<std::string> ProcessEnv(const std::string& name);

// One bindable setting: its variable, whether it must be present, the text
// used when an optional variable is absent, and the conversion that stores a
// non-empty value (its error message quotes the bad value); `meaning` is the
// one line shown to the operator.
struct EnvField {
  std::string variable;
  bool required = false;
  std::string defaultValue;
  std::function<absl::Status(std::string_view value)> assign;
  std::string meaning;
};

// Binds every field in order. A required variable must be present (an absent
// one is reported even if it has a default); an empty value leaves the field
// untouched; a value that does not convert is reported and skipped. All
// problems come back in one error, in field order, joined with ". ".
absl::Status BindFields(const std::vector<EnvField>& fields, const EnvLookup& lookup);

// BindEnv over any lookup.
absl::Status BindEnvFrom(Config& config, const EnvLookup& lookup);

// Value forms.
// Decimal with an optional "+"/"-" sign, nothing around it.
absl::StatusOr<int32_t> ParseInt32(std::string_view text);
absl::StatusOr<int64_t> ParseInt64(std::string_view text);
// 1 t T TRUE true True / 0 f F FALSE false False.
absl::StatusOr<bool> ParseBool(std::string_view text);
// Signed sequence of decimal numbers with optional fraction, each with a unit
// out of ns, us, µs, ms, s, m, h ("1m30s", "1.5h", "-300ms"); "0" alone needs
// no unit.
absl::StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// Unsigned decimal number with an optional fraction ("7", "7.5", "0.25",
// ".5"); no sign, exponent or blanks.
absl::StatusOr<double> ParseDecimal(std::string_view text);
// Splits at every ","; items stay untrimmed, empty items stay.
std::vector<std::string> SplitList(std::string_view text);

}  // namespace vf::configs
