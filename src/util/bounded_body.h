// A reply body kept in memory up to a limit, for the readers that collect a body from a stream.
//
// `append_within` adds a piece only while the whole stays within the limit; past it the body is left as
// it was and the answer is false, which stops the reading call when returned from a sink's `on_body`.
// `BoundedBody` is that step with its text and a flag saying the limit was passed. Pure, no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillark {

// Appends `piece` to `body` when the two together hold at most `limit` bytes (0: no limit) and answers
// true; otherwise leaves `body` unchanged and answers false.
inline bool append_within(std::string& body, std::string_view piece, std::uint64_t limit) {
  if (limit != 0 && body.size() + piece.size() > limit) return false;
  body.append(piece);
  return true;
}

// A body collected piece by piece (`take`, an `on_body` step) up to `limit` bytes; `too_large` once a
// piece would have passed it (the body then holds what came before that piece).
struct BoundedBody {
  std::uint64_t limit = 0;
  std::string text;
  bool too_large = false;

  bool take(std::string_view piece) {
    if (append_within(text, piece, limit)) return true;
    too_large = true;
    return false;
  }
};

}  // namespace quillark
