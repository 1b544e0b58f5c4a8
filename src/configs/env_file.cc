/*
 * Reads a dotenv-style file and exports its entries into the process environment. LoadEnvFile
 * reads the whole file, ParseEnvFile hands the text to a fresh Parser that goes line by line, and
 * ApplyEnv calls setenv for each entry not already set. The Parser keeps entries in
 * first-definition order, an index from key to position, and a running byte count. Expansion reads
 * only entries from earlier lines, and the byte count caps all output at kMaxEnvFileExpansion.
 */
#include "configs/env_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "configs/config.h"
#include "fmt/core.h"
#include "tools/sys/errno_status.h"
#include "tools/sys/unique_fd.h"

namespace vf::configs {
namespace {

// Including '\r' lets CRLF files parse like LF files.
constexpr std::string_view kBlanks = " \t\r\v\f";

std::string_view trimLeft(std::string_view s) {
  const size_t start = s.find_first_not_of(kBlanks);
  return start == std::string_view::npos ? std::string_view{} : s.substr(start);
}

std::string_view trimRight(std::string_view s) {
  const size_t end = s.find_last_not_of(kBlanks);
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

std::string_view trim(std::string_view s) { return trimRight(trimLeft(s)); }

// Only upper-case letters, digits and '_' form names, so "$home" is copied literally.
bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool isName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

class Parser {
 public:
  absl::StatusOr<std::vector<EnvEntry>> Run(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // UTF-8 byte order mark
    size_t lineNo = 0;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      // A last line without '\n' is still parsed. lineNo counts blank and comment lines too, so
      // messages match file lines.
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
      ++lineNo;
      if (absl::Status status = parseLine(line, lineNo); !status.ok()) return status;
    }
    return std::move(entries_);
  }

 private:
  absl::Status parseLine(std::string_view line, size_t lineNo) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return absl::OkStatus();
    if (line.find('\0') != std::string_view::npos) {
      return absl::InvalidArgumentError(fmt::format("line {}: NUL byte in line", lineNo));
    }
    // The prefix is dropped only when a blank follows, so "exported=1" keeps the key "exported".
    if (line.starts_with("export") && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
      line = trimLeft(line.substr(6));
    }

    // The separator must come before any comment.
    const std::string_view head = line.substr(0, line.find('#'));
    const size_t eq = head.find('=');
    const size_t colon = head.find(':');
    // Whichever of ':' and '=' comes first separates key and value, so "A:B=c" gives key "A" and
    // value "B=c". A separator after a '#' is not counted.
    const size_t sep =
        colon != std::string_view::npos && (eq == std::string_view::npos || colon < eq) ? colon
                                                                                        : eq;
    if (sep == std::string_view::npos) {
      return absl::InvalidArgumentError("Can't separate key from value");
    }
    const std::string key(trim(line.substr(0, sep)));
    if (key.empty()) {
      return absl::InvalidArgumentError(fmt::format("line {}: empty key", lineNo));
    }

    const std::string_view rest = trim(line.substr(sep + 1));
    std::string value;
    std::string_view tail;
    if (rest.starts_with('\'')) {
      // Single-quoted text is taken literally, with no escapes and no expansion.
      const size_t close = rest.find('\'', 1);
      if (close == std::string_view::npos) return unterminated(lineNo, key);
      value = std::string(rest.substr(1, close - 1));
      tail = rest.substr(close + 1);
    } else if (rest.starts_with('"')) {
      size_t close = 1;
      while (close < rest.size() && rest[close] != '"') close += rest[close] == '\\' ? 2 : 1;
      if (close >= rest.size()) return unterminated(lineNo, key);
      auto expanded = expand(rest.substr(1, close - 1), /*doubleQuoted=*/true, key.size());
      if (!expanded.ok()) return expanded.status();
      value = std::move(*expanded);
      tail = rest.substr(close + 1);
    } else {
      auto expanded =
          expand(trimRight(rest.substr(0, rest.find('#'))), /*doubleQuoted=*/false, key.size());
      if (!expanded.ok()) return expanded.status();
      value = std::move(*expanded);
    }
    tail = trimLeft(tail);
    // After a closing quote, only blanks or a '#' comment may follow.
    if (!tail.empty() && tail.front() != '#') {
      return absl::InvalidArgumentError(
          fmt::format("line {}: unexpected text after the quoted value of {}", lineNo, key));
    }

    produced_ += key.size() + value.size();
    if (produced_ > kMaxEnvFileExpansion) return tooLarge();
    // A repeated key keeps its first position but takes the new value, which later lines then see
    // in expansion.
    if (auto it = position_.find(key); it != position_.end()) {
      entries_[it->second].value = std::move(value);
    } else {
      position_.emplace(key, entries_.size());
      entries_.push_back({key, std::move(value)});
    }
    return absl::OkStatus();
  }

  // Replaces ${NAME} and $NAME by earlier definitions and "\$" by "$"; in a
  // double-quoted value also \n, \r, and \x by x for any other x.
  absl::StatusOr<std::string> expand(std::string_view raw, bool doubleQuoted, size_t keySize) {
    std::string out;
    // This is how many bytes this value may still add. With produced_ at 100 and a 4-byte key, it
    // is kMaxEnvFileExpansion minus 104. The min stops the subtraction from wrapping around.
    const size_t budget =
        kMaxEnvFileExpansion - std::min(kMaxEnvFileExpansion, produced_ + keySize);
    size_t nextClose = 0;  // first "}" at or after the scan position, or npos
    size_t i = 0;
    while (i < raw.size()) {
      const char c = raw[i];
      if (c == '\\' && i + 1 < raw.size()) {
        const char next = raw[i + 1];
        if (next == '$') {
          out += '$';
          i += 2;
        } else if (doubleQuoted) {
          out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
          i += 2;
        } else {
          out += c;
          ++i;
        }
      } else if (c == '$' && i + 1 < raw.size() && raw[i + 1] == '{' &&
                 isName(braced(raw, i + 2, nextClose))) {
        const std::string_view name = braced(raw, i + 2, nextClose);
        // A name not defined on an earlier line expands to nothing. The process environment is not
        // consulted.
        out += lookup(name);
        i += 3 + name.size();
      } else if (c == '$' && i + 1 < raw.size() && isNameChar(raw[i + 1])) {
        size_t end = i + 1;
        while (end < raw.size() && isNameChar(raw[end])) ++end;
        out += lookup(raw.substr(i + 1, end - i - 1));
        i = end;
      } else {
        out += c;
        ++i;
      }
      // The check runs after every step, so oversized expansion stops early instead of building
      // the whole string.
      if (out.size() > budget) return tooLarge();
    }
    return out;
  }

  // The text between `from` and the next "}" (empty when there is none).
  // `nextClose` caches the position so a line full of "${" stays linear.
  static std::string_view braced(std::string_view raw, size_t from, size_t& nextClose) {
    // nextClose only moves forward; once it is npos it stays npos, because no '}' remains.
    if (nextClose != std::string_view::npos && nextClose < from) nextClose = raw.find('}', from);
    if (nextClose == std::string_view::npos) return {};
    return raw.substr(from, nextClose - from);
  }

  std::string_view lookup(std::string_view name) const {
    auto it = position_.find(name);
    return it == position_.end() ? std::string_view{}
                                 : std::string_view(entries_[it->second].value);
  }

  static absl::Status unterminated(size_t lineNo, const std::string& key) {
    return absl::InvalidArgumentError(
        fmt::format("line {}: unterminated quoted value of {}", lineNo, key));
  }

  static absl::Status tooLarge() {
    return absl::InvalidArgumentError(
        fmt::format("environment file expands to more than {} bytes", kMaxEnvFileExpansion));
  }

  std::vector<EnvEntry> entries_;
  std::map<std::string, size_t, std::less<>> position_;
  size_t produced_ = 0;
};

}  // namespace

absl::StatusOr<std::vector<EnvEntry>> ParseEnvFile(std::string_view text) {
  return Parser().Run(text);
}

absl::Status ApplyEnv(const std::vector<EnvEntry>& entries) {
  for (const EnvEntry& entry : entries) {
    // A variable already present, even with an empty value, keeps its value.
    if (std::getenv(entry.key.c_str()) != nullptr) continue;  // the real environment wins
    if (::setenv(entry.key.c_str(), entry.value.c_str(), 1) != 0) {
      // Stops at the first failure; variables set before it stay set.
      return sys::ErrnoStatus("setenv " + entry.key);
    }
  }
  return absl::OkStatus();
}

absl::Status LoadEnvFile(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sys::ErrnoStatus("open " + path);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return sys::ErrnoStatus("read " + path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  auto entries = ParseEnvFile(text);
  if (!entries.ok()) return entries.status();
  return ApplyEnv(*entries);
}

}  // namespace vf::configs
