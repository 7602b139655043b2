// Text that a hand-built JSON writer gets wrong first, for the tests that write a record and read it
// back: quotes, backslashes, a slash, every control character but NUL, DEL, UTF-8 of two, three and
// four bytes, and the two line separators JSON allows unescaped.
#pragma once

#include <string>

namespace quillark::testing {

// The awkward characters without '/', so that the text can also be a file name.
inline std::string awkward_name() {
  std::string text = "say \"hi\" \\ 'x' ";
  for (char c = 1; c < 0x20; ++c) text += c;
  text += "\x7f é 中文 🙂 \u2028\u2029 end";
  return text;
}

// `awkward_name()` with a slash in the middle and white space at both ends.
inline std::string awkward_text() { return " \t" + awkward_name() + " / " + awkward_name() + "\n "; }

}  // namespace quillark::testing
