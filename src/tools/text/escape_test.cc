/*
 * Checks both escapings against one table whose rows give the input, its JSON form and its message
 * form; the two forms can differ only for control bytes, DEL and bytes from 0x80 on.
 */
#include "tools/text/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace vf::text {
namespace {

TEST(Escape, JsonAndMessageFormsOfTheSameBytes) {
  struct Case {
    std::string in, json, message;
  } cases[] = {
      {"", "", ""},
      {"plain text: 1/2", "plain text: 1/2", "plain text: 1/2"},
      {"a\"b\\c/", "a\\\"b\\\\c/", "a\\\"b\\\\c/"},
      {"l1\nl2\r\t", "l1\\nl2\\r\\t", "l1\\nl2\\r\\t"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f", "\\x00\\x01\\x1f\\x7f"},
      {"\x1b[0m", "\\u001b[0m", "\\x1b[0m"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD is valid text
      {"bad\xff", "bad\\ufffd", "bad\xff"},
      {"\xe2\x82", "\\ufffd\\ufffd", "\xe2\x82"},                 // truncated sequence
      {"\xc0\xaf", "\\ufffd\\ufffd", "\xc0\xaf"},                 // overlong form
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", "\xed\xa0\x80"},  // surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", "\xf4\x90\x80\x80"},  // above U+10FFFF
      {"\x80x", "\\ufffdx", "\x80x"},
  };
  for (const auto& c : cases) {
    // Each form is appended after a "[" already in the string, so a row also fails if the function
    // overwrote what out held.
    std::string json = "[";
    AppendJsonEscaped(json, c.in);
    EXPECT_EQ(json, "[" + c.json) << c.in;
    std::string message = "[";
    AppendEscaped<Escaping::Message>(message, c.in);
    EXPECT_EQ(message, "[" + c.message) << c.in;
  }
}

}  // namespace
}  // namespace vf::text
