#pragma once
// JSON string text as every writer of ours spells it: the UI pipe's lines and the state files.
#include <string>
#include <string_view>

namespace cv {

// Appends `text` as a JSON string. Quotation mark, reverse solidus, \b \f \n \r \t get their
// short escapes, other characters below U+0020 a \u00xx escape with lower-case digits; the
// solidus and every non-ASCII character are copied as UTF-8. A byte sequence that is not
// UTF-8 is written as U+FFFD, so that what we write always reads back.
void append_json_string(std::string& out, std::string_view text);

}  // namespace cv
