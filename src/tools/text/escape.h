#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/text/utf8.h"

namespace vf::text {

// The two ways text is escaped in this system. Both write ", \, LF, CR and
// TAB as \" \\ \n \r \t and copy printable ASCII as it is; they differ in the
// other bytes.
enum class Escaping {
  // The inside of a JSON string (log lines): the other control bytes as
  // \u00XX, DEL as it is, well-formed UTF-8 as it is and every byte that is
  // not part of it as \ufffd.
  Json,
  // A value shown in an error message: the other control bytes and DEL as
  // \xXX, every byte from 0x80 on as it is.
  Message,
};

// Appends `s` to `out` escaped as `kind` says (no quotes around it). Runs of
// bytes that need no escape are copied in one piece.
template <Escaping kind>
void AppendEscaped(std::string& out, std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool control = c < 0x20 || (kind == Escaping::Message && c == 0x7f);
    if (!control && c != '"' && c != '\\') {
      if (c < 0x80 || kind == Escaping::Message) {
        ++i;
        continue;
      }
      if (std::size_t n = Utf8SequenceLength(s, i); n > 0) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (!control) {
          out += "\\ufffd";  // a byte outside well-formed UTF-8
        } else {
          out += kind == Escaping::Json ? "\\u00" : "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
}

// Appends `s` to `out` as the inside of a JSON string (Escaping::Json).
inline void AppendJsonEscaped(std::string& out, std::string_view s) {
  AppendEscaped<Escaping::Json>(out, s);
}

}  // namespace vf::text
