// Feeds arbitrary text to the environment-file parser and checks what it
// promises about any result: keys non-empty, unique and free of "=" and NUL,
// total size within the expansion bound, and a literal (single-quoted)
// rewrite of the result parsing back to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "configs/env_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = vf::configs::ParseEnvFile(text);
  if (!entries.ok()) return 0;

  std::set<std::string> keys;
  size_t total = 0;
  std::string rewritten;
  bool rewritable = true;
  for (const auto& [key, value] : *entries) {
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos || !keys.insert(key).second) {
      std::abort();
    }
    total += key.size() + value.size();
    // Keys and values that survive a literal round trip: one line, no quote,
    // no characters the key syntax or trimming would take away.
    const bool simpleKey = key.find_first_of("#:\n'\"") == std::string::npos &&
                           key.find_first_of(" \t\r\v\f") == std::string::npos &&
                           !key.starts_with("export") && !key.starts_with("\xEF\xBB\xBF");
    if (!simpleKey || value.find_first_of("'\n") != std::string::npos) rewritable = false;
    rewritten += key + "='" + value + "'\n";
  }
  if (total > vf::configs::kMaxEnvFileExpansion) std::abort();

  if (rewritable) {
    auto again = vf::configs::ParseEnvFile(rewritten);
    if (!again.ok() || *again != *entries) std::abort();
  }
  return 0;
}
