/*
 * Tests the environment-file parser directly and, through LoadEnvFile, its effect on the process
 * environment. The parser tests are tables of input text paired with the exact entries or error
 * message expected, plus a test that keeps doubling a value until the expansion bound refuses it.
 * The LoadEnvFile tests write a file under the test temp directory, load it and read variables
 * back with getEnv, while ScopedEnv restores every variable a test touched.
 */
#include "configs/env_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "configs/config.h"

namespace vf::configs {
namespace {

using Entries = std::vector<EnvEntry>;

// Each case compares the whole entry list, so order, repeated keys collapsed into one entry, and
// empty values are all checked, not only which keys exist.
TEST(ParseEnvFile, Table) {
  struct Case {
    std::string text;
    Entries want;
  } cases[] = {
      {"", {}},
      {"# comment\n\n   \n\t# indented comment\n", {}},
      {"A=1", {{"A", "1"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"\xEF\xBB\xBF"
       "A=1",
       {{"A", "1"}}},
      {"export A=1\nexport\tB=2\n  export   C = 3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"export=1", {{"export", "1"}}},
      {"  A  =   spaced  value  ", {{"A", "spaced  value"}}},
      {"A: 1\nB:2", {{"A", "1"}, {"B", "2"}}},
      {"A: b=c", {{"A", "b=c"}}},                         // ":" before the first "="
      {"URL=http://h:80/p", {{"URL", "http://h:80/p"}}},  // "=" before the first ":"
      {"A=", {{"A", ""}}},
      {"A=''\nB=\"\"", {{"A", ""}, {"B", ""}}},
      // Comments.
      {"A=1 # note", {{"A", "1"}}},
      {"A=a#b", {{"A", "a"}}},
      {"A=#all comment", {{"A", ""}}},
      {"A='x # y' # note", {{"A", "x # y"}}},
      {"A=\"x # y\"   # note", {{"A", "x # y"}}},
      // Single quotes are literal.
      {"B=v\nA=' $B ${B} \\n \\$ \"'", {{"B", "v"}, {"A", " $B ${B} \\n \\$ \""}}},
      // Double quotes: \n, \r, other backslashes dropped, "\$" literal.
      {"A=\"x\\ny\\rz\\t\\\"q\\\\e\"", {{"A", "x\ny\rzt\"q\\e"}}},
      {"A=\"  kept  \"", {{"A", "  kept  "}}},
      {"A=\"it's\"", {{"A", "it's"}}},
      // Expansion from earlier lines only.
      {"B=v\nA=${B}-$B-$C-\\$B-${B}x", {{"B", "v"}, {"A", "v-v--$B-vx"}}},
      {"B=v\nA=\"$B \\$B ${B}\"", {{"B", "v"}, {"A", "v $B v"}}},
      {"A=$B\nB=x", {{"A", ""}, {"B", "x"}}},
      {"A=${A}x", {{"A", "x"}}},
      {"B1_X=v\nA=$B1_X.$B1_XY", {{"B1_X", "v"}, {"A", "v."}}},
      {"b=v\nA=$b ${b} ${B $ ${} $$ a$", {{"b", "v"}, {"A", "$b ${b} ${B $ ${} $$ a$"}}},
      {"A=$", {{"A", "$"}}},
      {"A=a\\nb\\\\c", {{"A", "a\\nb\\\\c"}}},   // unquoted backslashes stay
      {"HOME_COPY=$HOME", {{"HOME_COPY", ""}}},  // the process environment is not consulted
      // Later lines override; expansions keep the value they saw.
      {"A=1\nB=$A\nA=2\nC=$A", {{"A", "2"}, {"B", "1"}, {"C", "2"}}},
  };
  for (const Case& c : cases) {
    auto got = ParseEnvFile(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Messages are compared in full: the separator error carries no line prefix, while empty keys,
// quoting errors and NUL bytes report "line N:" counted from one.
TEST(ParseEnvFile, Errors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"A", "Can't separate key from value"},
      {"A=1\nnot a pair\nB=2", "Can't separate key from value"},
      {"A # x=1", "Can't separate key from value"},
      {"export A", "Can't separate key from value"},
      {"=1", "line 1: empty key"},
      {"A=1\n  : x", "line 2: empty key"},
      {"A='x", "line 1: unterminated quoted value of A"},
      {"A=\"x\\\"", "line 1: unterminated quoted value of A"},
      {"A='x'y", "line 1: unexpected text after the quoted value of A"},
      {"A=\"x\" \"y\"", "line 1: unexpected text after the quoted value of A"},
      {std::string("A=a\0b", 5), "line 1: NUL byte in line"},
  };
  for (const Case& c : cases) {
    auto got = ParseEnvFile(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.status().message(), c.error) << c.text;
  }
}

// The first value is 16 bytes and each line doubles it, so by the 16th doubling A alone holds 16 x
// 2^16 = 1048576 bytes and, with the earlier lines counted, the bound is passed; the result must
// be that error, not a value growing toward 16 TiB.
TEST(ParseEnvFile, ExpansionIsBounded) {
  std::string text = "A=0123456789abcdef\n";
  for (int i = 0; i < 40; ++i) text += "A=$A$A\n";  // would double up to 16 TiB
  auto got = ParseEnvFile(text);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "environment file expands to more than 1048576 bytes");

  // A file just under the bound is fine.
  std::string big = "A=" + std::string(kMaxEnvFileExpansion / 2 - 8, 'x') + "\nB=$A\n";
  ASSERT_TRUE(ParseEnvFile(big).ok());
  ASSERT_FALSE(ParseEnvFile(big + "C=$A\n").ok());
}

// Sets variables for one test body and puts the previous state back.
class ScopedEnv {
 public:
  // Only the first Set of a name records its earlier state, so repeated Sets still restore what
  // the process had before the test; nullopt records that the variable was unset.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Returns nullopt for an unset variable and an empty string for one set to empty, a difference the
// precedence test depends on.
std::optional<std::string> getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string writeFile(const std::string& name, const std::string& text) {
  // The process id in the name keeps parallel runs of the test binary that share one temp
  // directory from writing the same file; binary mode writes the text byte for byte.
  const std::string path = ::testing::TempDir() + "/" + name + "." + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(LoadEnvFile, ProcessEnvironmentWins) {
  ScopedEnv env;
  env.Set("VF_T_PROC", "from-process");
  env.Set("VF_T_EMPTY", "");
  // Unsetting both file-only variables first makes the outcome independent of whatever the
  // runner's environment holds.
  env.Set("VF_T_NEW", std::nullopt);
  env.Set("VF_T_COPY", std::nullopt);
  const std::string path = writeFile("precedence.env",
                                     "VF_T_PROC=from-file\n"
                                     "VF_T_EMPTY=from-file\n"
                                     "export VF_T_NEW=\"new value\"\n"
                                     "VF_T_COPY=${VF_T_PROC}\n");
  ASSERT_TRUE(LoadEnvFile(path).ok());
  EXPECT_EQ(getEnv("VF_T_PROC"), "from-process");
  EXPECT_EQ(getEnv("VF_T_EMPTY"), "");
  EXPECT_EQ(getEnv("VF_T_NEW"), "new value");
  EXPECT_EQ(getEnv("VF_T_COPY"), "from-file");  // expansion reads the file, not the process
  ::unlink(path.c_str());
}

TEST(LoadEnvFile, FailuresLeaveTheEnvironmentAlone) {
  ScopedEnv env;
  env.Set("VF_T_FIRST", std::nullopt);
  // The valid first line comes before the failing one, so VF_T_FIRST staying unset shows that no
  // variable is set when any line of the file fails.
  const std::string bad = writeFile("bad.env", "VF_T_FIRST=1\nno separator here\n");
  EXPECT_EQ(LoadEnvFile(bad).message(), "Can't separate key from value");
  EXPECT_EQ(getEnv("VF_T_FIRST"), std::nullopt);
  ::unlink(bad.c_str());

  // The message names the step that failed, the path and the system's error text: a missing file
  // fails at open, while a directory opens and fails only when read.
  const std::string missing = ::testing::TempDir() + "/vf-no-such-file.env";
  EXPECT_EQ(LoadEnvFile(missing).message(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(LoadEnvFile(::testing::TempDir()).message(),
            "read " + ::testing::TempDir() + ": Is a directory");
}

}  // namespace
}  // namespace vf::configs
