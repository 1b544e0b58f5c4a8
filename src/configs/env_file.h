#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace vf::configs {

struct EnvEntry {
  std::string key;
  std::string value;

  friend bool operator==(const EnvEntry&, const EnvEntry&) = default;
};

// Upper bound of the text a file may expand to (keys and values of every
// line together); `$A$A` chains would otherwise double on every line.
inline constexpr size_t kMaxEnvFileExpansion = size_t{1} << 20;

// Parses the text of an environment file into its variables, each key once,
// in the order of first appearance, carrying the value of its last line.
// Pure: reads nothing but `text` (expansions see only earlier lines).
//
// Line syntax: blank lines and "#" comments are skipped; KEY=VALUE, or
// KEY: VALUE when ":" comes before the first "="; an optional leading
// "export "; values trimmed; 'single quoted' is literal; "double quoted"
// understands \n, \r and drops any other backslash but the one before "$";
// unquoted and double-quoted values expand ${NAME} and $NAME (NAME of A-Z,
// 0-9, _) from earlier lines, "\$" is a literal "$"; an unquoted "#" starts
// a comment.
absl::StatusOr<std::vector<EnvEntry>> ParseEnvFile(std::string_view text);

// Sets each entry in the process environment unless a variable of that name
// is already there (even empty). Not thread-safe: call before threads start.
absl::Status ApplyEnv(const std::vector<EnvEntry>& entries);

}  // namespace vf::configs
