#include "base/toml_text.hpp"

#include <algorithm>
#include <string>

#include "base/utf8.hpp"

namespace cv {

namespace {

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Where toml++ ends a bare value it scans.
bool ends_value(char c) { return blank(c) || c == ']' || c == '}' || c == ',' || c == '#'; }

}  // namespace

std::optional<TomlTextFault> find_non_ascii_outside_toml_strings(std::string_view text) {
  enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  // A run of code that is no string: a bare key ends at its first other character, a bare value
  // (a number, a date, true…) only where toml++ ends it, so a quote inside it opens no string.
  enum class Token { None, Key, Value };
  In in = In::Code;
  Token token = Token::None;
  std::size_t line = 1, column = 0;  // of the character at hand
  // The last character of code that is no blank ('\n' at a line's start), and the open
  // brackets: '[' of an array, '{' of an inline table, 'h' of a table header.
  char last = '\n';
  std::string open;
  const auto in_array = [&] { return !open.empty() && open.back() == '['; };
  const auto value_next = [&] { return last == '=' || ((last == '[' || last == ',') && in_array()); };
  const auto fault = [&](std::string_view what) { return TomlTextFault{line, column, what}; };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++column;  // a continuation byte is no character of its own
    const auto next_line = [&] {
      ++line;
      column = 0;
    };
    switch (in) {
      case In::Code: {
        if (token == Token::Value && !ends_value(c)) {
          if (byte >= 0x80) return fault(kNonAsciiOutsideStrings);
          last = c;
          break;
        }
        if (token == Token::Key && bare_key_char(c)) {
          last = c;
          break;
        }
        token = Token::None;
        if (byte >= 0x80) return fault(kNonAsciiOutsideStrings);
        if (c == '\n') {
          next_line();
          last = '\n';
        } else if (c == ' ' || c == '\t') {
        } else if (c == '#') {
          in = In::Comment;
        } else if (c == '"' || c == '\'') {
          // A quote opens a string only where a key or a value can begin.
          if (last == '\n' || last == '=' || last == '[' || last == '{' || last == ',' || last == '.') {
            const bool three = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
            in = c == '"' ? (three ? In::MultiBasic : In::Basic) : (three ? In::MultiLiteral : In::Literal);
            if (three) {
              i += 2;
              column += 2;
            }
          } else {
            last = c;
          }
        } else if (c == '[') {
          open.push_back(value_next() ? '[' : 'h');
          last = c;
        } else if (c == '{') {
          open.push_back('{');
          last = c;
        } else if (c == ']' || c == '}') {
          if (!open.empty()) open.pop_back();
          last = c;
        } else if (c == '=' || c == ',' || c == '.') {
          last = c;
        } else {
          token = value_next() ? Token::Value : bare_key_char(c) ? Token::Key : Token::None;
          last = c;
        }
        break;
      }
      case In::Comment:
        if (c == '\n') {
          next_line();
          in = In::Code;
          last = '\n';
        }
        break;
      case In::Basic:
      case In::Literal:
        if (c == '\n') {
          // A one-line string ends with its line (an open one is the parser's error to report).
          next_line();
          in = In::Code;
          last = '\n';
        } else if (in == In::Basic && c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          ++i;
          if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
        } else if (c == (in == In::Basic ? '"' : '\'')) {
          in = In::Code;
          last = c;
        }
        break;
      case In::MultiBasic:
      case In::MultiLiteral: {
        const char quote = in == In::MultiBasic ? '"' : '\'';
        if (c == '\n') {
          next_line();
        } else if (in == In::MultiBasic && c == '\\') {
          // An escape, or a line-ending backslash: toml++ asks whether the characters that
          // follow are blanks, up to the first that is not.
          std::size_t j = i + 1;
          while (j < text.size() && blank(text[j])) {
            if (text[j] == '\n') next_line();
            if (text[j] != '\n') ++column;
            ++j;
          }
          if (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x80) {
            ++column;
            return fault(kNonAsciiAfterBackslash);
          }
          if (j == i + 1 && j < text.size()) {  // an escaped character
            ++j;
            ++column;
          }
          i = j - 1;
        } else if (c == quote && text.substr(i, 3) == std::string(3, quote)) {
          // Up to two quotes more belong to the string's content: the last three close it.
          std::size_t run = 3;
          while (run < 5 && i + run < text.size() && text[i + run] == quote) ++run;
          i += run - 1;
          column += run - 1;
          in = In::Code;
          last = quote;
        }
        break;
      }
    }
  }
  return std::nullopt;
}

bool TomlUtf8Repair::within(TomlPlace begin, TomlPlace end) const {
  // The places are in text order: the first not before `begin` decides.
  auto it = std::lower_bound(replaced.begin(), replaced.end(), begin);
  return it != replaced.end() && *it < end;
}

TomlUtf8Repair repair_toml_utf8(std::string_view text) {
  TomlUtf8Repair out;
  if (is_valid_utf8(text)) {
    out.text = std::string(text);
    return out;
  }
  out.text.reserve(text.size() + 16);
  TomlPlace at;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence_length(text, i, bad);
    if (len == 0) {
      out.replaced.push_back(at);
      out.text += "\xEF\xBF\xBD";
      ++at.column;
      i += bad;
      continue;
    }
    out.text.append(text.substr(i, len));
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
    i += len;
  }
  return out;
}

}  // namespace cv
