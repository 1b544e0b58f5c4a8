/*
 * Tests for FlagSet, which reads command-line flags into the values returned when each flag is
 * defined. Parse sorts every run into Ok, Error or Help, records the error text and the positional
 * rest, and tracks which flags were given. Usage renders the flag list. ParseOrExit turns a result
 * into a process exit, and ParseArgs turns it into a returned status. ParseInt is checked on its
 * own for the integer forms it accepts.
 */
#include "tools/flags/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace vf::flags {
namespace {

using ::testing::HasSubstr;

// One set of flags shared by most tests; each test makes a fresh Fixture so that earlier parses
// leave nothing behind.
struct Fixture {
  FlagSet fs{"prog"};
  int64_t* port = fs.Int("port", 0, "grpc port");
  std::string* pipeline = fs.String("pipeline", "", "input pipeline");
  int64_t* timeout = fs.Int("pingTimeout", 0, "pingTimeout");
};

TEST(FlagSet, AcceptsBothValueFormsAndStopsAtPositional) {
  Fixture f;
  // "-5" is taken as the value of the int flag, not as a flag. Parsing stops at "rest", the first
  // positional, so "-x" is never looked up and stays in Args even though it is undefined.
  ASSERT_EQ(f.fs.Parse({"-port=40001", "--pipeline", "a ! b", "-pingTimeout", "-5", "rest", "-x"}),
            FlagSet::Outcome::Ok)
      << f.fs.Error();
  EXPECT_EQ(*f.port, 40001);
  EXPECT_EQ(*f.pipeline, "a ! b");
  EXPECT_EQ(*f.timeout, -5);
  EXPECT_TRUE(f.fs.IsSet("port"));
  EXPECT_THAT(f.fs.Args(), ::testing::ElementsAre("rest", "-x"));
}

TEST(FlagSet, ValueMayBeEmptyOrContainEqualsAndLastOneWins) {
  Fixture f;
  // Only the first "=" splits name from value, so the second pipeline value keeps its inner "="
  // signs and replaces the first value. "--" ends flag parsing and is not itself kept in Args.
  ASSERT_EQ(f.fs.Parse({"-pipeline=x", "-pipeline=caps=a,b=c", "-port", "1", "--", "-port=2"}),
            FlagSet::Outcome::Ok);
  EXPECT_EQ(*f.pipeline, "caps=a,b=c");
  EXPECT_EQ(*f.port, 1);
  EXPECT_THAT(f.fs.Args(), ::testing::ElementsAre("-port=2"));

  Fixture g;
  // An empty value after "=" is accepted for a string and still marks the flag as set.
  ASSERT_EQ(g.fs.Parse({"-pipeline="}), FlagSet::Outcome::Ok);
  EXPECT_EQ(*g.pipeline, "");
  EXPECT_TRUE(g.fs.IsSet("pipeline"));
  EXPECT_FALSE(g.fs.IsSet("port"));
}

// Each case checks for a substring of the error, so the overflow and empty-name cases need only a
// prefix of the message.
TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port"},
      {{"-port="}, "invalid value \"\" for flag -port"},
      {{"-port", "12x"}, "invalid value \"12x\" for flag -port"},
      {{"-port=99999999999999999999"}, "invalid value"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.fs.Parse(c.args), FlagSet::Outcome::Error) << c.args[0];
    EXPECT_THAT(f.fs.Error(), HasSubstr(c.message)) << c.args[0];
  }
}

TEST(FlagSet, HelpUnlessDefined) {
  Fixture f;
  // The same FlagSet is parsed three times here. "-h" gives Help even after a valid flag.
  EXPECT_EQ(f.fs.Parse({"-port=1", "-h"}), FlagSet::Outcome::Help);
  EXPECT_EQ(f.fs.Parse({"--help"}), FlagSet::Outcome::Help);
  std::string* h = f.fs.String("h", "", "own h");
  // Once a flag named "h" is defined, "-h" is an ordinary flag and no longer asks for help.
  EXPECT_EQ(f.fs.Parse({"-h=x"}), FlagSet::Outcome::Ok);
  EXPECT_EQ(*h, "x");
}

TEST(FlagSet, UsageListsEveryFlagSortedWithItsText) {
  FlagSet fs("prog");
  fs.Int("port", 0, "grpc port");
  fs.String("env", ".env", "path to env file");
  fs.Int("n", 7, "count");
  // Flags are listed by name, whatever order they were defined in. A default appears only when it
  // is not the zero value: port's 0 is left out, and a string default is quoted.
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -env string\n    \tpath to env file (default \".env\")\n"
            "  -n int\n    \tcount (default 7)\n"
            "  -port int\n    \tgrpc port\n");
}

// A bool flag never consumes the next argument. Only "=value" sets it false, and the last
// occurrence wins.
TEST(FlagSet, SwitchesTakeNoFollowingArgument) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    bool want;                      // the switch afterwards
    std::vector<std::string> rest;  // Args()
  } cases[] = {
      {{}, FlagSet::Outcome::Ok, false, {}},
      {{"-version"}, FlagSet::Outcome::Ok, true, {}},
      {{"--version", "out-1"}, FlagSet::Outcome::Ok, true, {"out-1"}},
      {{"-version", "false"}, FlagSet::Outcome::Ok, true, {"false"}},
      {{"-version=false"}, FlagSet::Outcome::Ok, false, {}},
      {{"-version=0", "-version=t"}, FlagSet::Outcome::Ok, true, {}},
      {{"-version=yes"}, FlagSet::Outcome::Error, false, {}},
  };
  for (const auto& c : cases) {
    FlagSet fs("prog");
    bool* version = fs.Bool("version", false, "print the version");
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    ASSERT_EQ(fs.Parse(c.args), c.outcome) << line << fs.Error();
    if (c.outcome == FlagSet::Outcome::Error) {
      EXPECT_THAT(fs.Error(), HasSubstr("invalid boolean value \"yes\" for flag -version"));
      continue;
    }
    EXPECT_EQ(*version, c.want) << line;
    EXPECT_EQ(fs.Args(), c.rest) << line;
  }
  FlagSet fs("prog");
  fs.Bool("version", false, "print the version");
  fs.Bool("on", true, "on by default");
  // A bool shows no type name, and its false default is left out.
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -on\n    \ton by default (default true)\n"
            "  -version\n    \tprint the version\n");
}

// The accepted forms are an optional sign, the 0x, 0b and 0o prefixes, and a leading 0 for octal.
// So "08" fails on its digit, a bare prefix fails, and 2^63 is one past the int64 range.
TEST(FlagsParseInt, Forms) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"+17", true, 17},
      {"-17", true, -17},
      {"0x1F", true, 31},
      {"-0b101", true, -5},
      {"0o17", true, 15},
      {"017", true, 15},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"08", false, 0},
      {"0x", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(ParseInt(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(FlagSetDeathTest, ParseOrExitStatuses) {
  const char* help[] = {"prog", "-h"};
  // Help exits with status 0 after printing the usage.
  EXPECT_EXIT(
      {
        Fixture f;
        f.fs.ParseOrExit(2, help);
      },
      ::testing::ExitedWithCode(0), "Usage of prog:");
  const char* bad[] = {"prog", "-port=x"};
  // A bad value exits with status 2, and the error text is followed by the usage.
  EXPECT_EXIT(
      {
        Fixture f;
        f.fs.ParseOrExit(2, bad);
      },
      ::testing::ExitedWithCode(2),
      "invalid value \"x\" for flag -port(.|\n)*-port int\n.*grpc port");
}

// The status comes back to the caller, which decides how the process ends;
// the texts go to standard error as with ParseOrExit.
TEST(FlagSet, ParseArgsReturnsTheExitStatusInsteadOfExiting) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<int> status;
  };
  // argv[0] is the program name, as given to main. nullopt means parsing succeeded and the caller
  // carries on.
  const Case cases[] = {
      {{"prog", "-port=5"}, std::nullopt},
      {{"prog", "-h"}, 0},
      {{"prog", "-port=x"}, 2},
      {{"prog", "-nope"}, 2},
  };
  for (const auto& c : cases) {
    Fixture f;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(f.fs.ParseArgs(static_cast<int>(c.argv.size()), c.argv.data()), c.status)
        << c.argv[1];
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The usage is printed exactly when a status comes back, and never on success.
    EXPECT_EQ(err.find("Usage of prog:") != std::string::npos, c.status.has_value()) << err;
  }
}

}  // namespace
}  // namespace vf::flags
