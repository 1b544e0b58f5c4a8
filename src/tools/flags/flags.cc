/*
 * Implements the flag parser. Int, String and Bool store each definition in a heap node keyed by
 * name and return a pointer into it. Parse walks the arguments and writes values through setValue,
 * and Usage lists the definitions. ParseArgs turns Help and Error into text on standard error plus
 * an exit status, which ParseOrExit exits with. ParseInt reads Int values, and flags must be
 * defined before Parse, since an unknown name is an error.
 */
#include "tools/flags/flags.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>

#include "tools/sys/write_all.h"

namespace vf::flags {

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// A zero default leaves defText empty, so Usage shows no default. The pointer is taken before the
// node moves into the map, and the Flag itself stays at the same heap address.
int64_t* FlagSet::Int(std::string_view name, int64_t def, std::string_view usage) {
  auto f = std::make_unique<Flag>();
  f->isInt = true;
  f->intValue = def;
  if (def != 0) f->defText = std::to_string(def);
  f->usage = usage;
  int64_t* p = &f->intValue;
  flags_.insert_or_assign(std::string(name), std::move(f));
  return p;
}

// An empty default is not shown; any other is shown quoted, e.g. def abc gives (default "abc").
std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  auto f = std::make_unique<Flag>();
  f->textValue = def;
  if (!def.empty()) f->defText = fmt::format("\"{}\"", def);
  f->usage = usage;
  std::string* p = &f->textValue;
  flags_.insert_or_assign(std::string(name), std::move(f));
  return p;
}

// Only a true default appears in the usage.
bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  auto f = std::make_unique<Flag>();
  f->isBool = true;
  f->boolValue = def;
  if (def) f->defText = "true";
  f->usage = usage;
  bool* p = &f->boolValue;
  flags_.insert_or_assign(std::string(name), std::move(f));
  return p;
}

// The sign comes before the prefix, so -0x10 gives -16 but 0x-10 fails. A lone 0 stays decimal
// because the prefix check needs two characters. 08 fails because 8 is not an octal digit, and 0x
// alone fails on the empty remainder.
bool ParseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    if (s.empty()) return false;
  }
  // Accumulate the magnitude as unsigned so INT64_MIN fits.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = unsigned(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = unsigned(c - 'A' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    // (limit-d)/base is the largest v that still fits. In base 10 with limit 9223372036854775807,
    // v=922337203685477580 passes with d=7 but fails with d=8.
    if (v > (limit - d) / base) return false;
    v = v * base + d;
  }
  // 0 - v wraps in unsigned arithmetic; for v = 2^63 the C++20 modular conversion yields
  // INT64_MIN.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Bool is checked first, then int; anything else is stored as text. set is only raised after a
// value is accepted, so IsSet stays false for a rejected value.
bool FlagSet::setValue(const std::string& name, Flag& flag, const std::string& value) {
  if (flag.isBool) {
    if (value == "1" || value == "t" || value == "true" || value == "TRUE" || value == "True") {
      flag.boolValue = true;
    } else if (value == "0" || value == "f" || value == "false" || value == "FALSE" ||
               value == "False") {
      flag.boolValue = false;
    } else {
      error_ = "invalid boolean value \"" + value + "\" for flag -" + name;
      return false;
    }
  } else if (flag.isInt) {
    int64_t v;
    if (!ParseInt(value, v)) {
      error_ = "invalid value \"" + value + "\" for flag -" + name + ": not an integer";
      return false;
    }
    flag.intValue = v;
  } else {
    flag.textValue = value;
  }
  flag.set = true;
  return true;
}

// Only the error and leftovers are reset; values from an earlier Parse remain.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  error_.clear();
  args_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument without a leading dash stops flag parsing and is kept in Args.
    if (a.size() < 2 || a[0] != '-') break;  // "-" or a positional argument
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string body = a.substr(dashes);
    // Rejects forms such as ---x, -=v and --=v.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return Outcome::Error;
    }
    std::string name = body;
    bool hasValue = false;
    std::string value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is returned only when no flag of that name is defined, so a program's own -h wins;
      // -h=x also counts as help.
      if (name == "h" || name == "help") return Outcome::Help;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    // A bool flag without = never takes the next argument: "-v false" sets v true and leaves false
    // as the first positional argument.
    if (!hasValue && it->second->isBool) {
      hasValue = true;
      value = "true";
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      // The next argument is taken even if it starts with a dash, so -name -x sets name to -x.
      value = args[++i];
    }
    if (!setValue(name, *it->second, value)) return Outcome::Error;
  }
  // i is past the last flag and past any "--", so Args holds the remainder, possibly empty.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

// std::less<> lets find take the string_view without building a string.
bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->set;
}

// The map keeps names sorted, so entries come out alphabetically; bool flags get no type word.
std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name + (f->isBool ? "" : f->isInt ? " int" : " string") + "\n    \t" + f->usage;
    if (!f->defText.empty()) out += " (default " + f->defText + ")";
    out += "\n";
  }
  return out;
}

namespace {
// The WriteAll result is dropped, so a failed write to standard error does not change the exit
// status.
void writeAll(int fd, const std::string& s) { (void)sys::WriteAll(fd, s); }
}  // namespace

// argv[0] is skipped as the program name.
std::optional<int> FlagSet::ParseArgs(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  switch (Parse(args)) {
    case Outcome::Ok:
      return std::nullopt;
    case Outcome::Help:
      writeAll(STDERR_FILENO, Usage());
      return 0;
    case Outcome::Error:
      writeAll(STDERR_FILENO, error_ + "\n" + Usage());
      return 2;
  }
  // Reached only for a value outside the three enumerators.
  return 2;
}

// std::exit runs static destructors but not those of locals on the stack.
void FlagSet::ParseOrExit(int argc, const char* const* argv) {
  if (auto code = ParseArgs(argc, argv)) std::exit(*code);
}

}  // namespace vf::flags
