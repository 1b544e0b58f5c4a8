#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vf::flags {

// A single-dash command-line flag parser for the programs' few options.
//
// Accepted forms: -name=value, -name value (also with two dashes). Parsing
// stops at the first argument that is not a flag, or after "--"; the rest is
// left in Args(). Integer flags take a signed 64-bit number, decimal or with a
// 0x/0o/0b prefix (a leading 0 alone means octal). -h and -help ask for the
// usage text unless the program defines flags of those names.
//
// Not thread-safe: fill and parse it on the entry thread before any other
// thread starts.
class FlagSet {
 public:
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag; the returned pointer holds its value and stays valid for
  // the life of the FlagSet. Defining a name twice replaces the first one.
  int64_t* Int(std::string_view name, int64_t def, std::string_view usage);
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  // A switch: -name alone sets it; -name=VALUE takes 1 t true TRUE True or
  // 0 f false FALSE False (a following argument is never its value).
  bool* Bool(std::string_view name, bool def, std::string_view usage);

  enum class Outcome {
    Ok,     // every flag parsed
    Help,   // -h or -help was given
    Error,  // unknown flag, missing value or malformed number; see Error()
  };

  // Parses `args` (the arguments after the program name).
  Outcome Parse(const std::vector<std::string>& args);

  // Parses argv[1..argc). On Help writes the usage to standard error and
  // returns the exit status 0; on Error writes the message and the usage to
  // standard error and returns 2; nothing when the program goes on.
  std::optional<int> ParseArgs(int argc, const char* const* argv);

  // ParseArgs, then exits with its status when there is one.
  void ParseOrExit(int argc, const char* const* argv);

  // The problem found by the last Parse that returned Error.
  const std::string& Error() const { return error_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the named flag appeared on the command line.
  bool IsSet(std::string_view name) const;
  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    bool isInt = false;
    bool isBool = false;
    int64_t intValue = 0;
    bool boolValue = false;
    std::string textValue;
    std::string defText;  // default as shown in the usage; empty: not shown
    std::string usage;
    bool set = false;
  };
  bool setValue(const std::string& name, Flag& flag, const std::string& value);

  std::string program_;
  // unique_ptr keeps the value addresses stable while the map grows.
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::string error_;
  std::vector<std::string> args_;
};

// Parses a signed 64-bit integer: optional sign, then decimal digits or a
// 0x/0o/0b prefix, or a leading 0 for octal. False on anything else or on
// overflow.
bool ParseInt(std::string_view text, int64_t& out);

}  // namespace vf::flags
