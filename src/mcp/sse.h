// Server-sent events as the MCP client reads them: the event buffer of one stream and its parser.
//
// Text is appended piece by piece as it arrives (already decoded, see util/text.h `Utf8Pieces`);
// `parse_sse_events` takes the complete events off the front. CR LF counts as LF, also when the CR
// and the LF arrive in different pieces; a lone CR does not end a line. The work per piece is linear
// in the piece, so a long event in many pieces costs linear time. An unfinished event that grows past
// `max_event_bytes` is dropped up to its blank line; the data of its beginning is kept for
// `take_dropped()` (to tell which request it answered). Not thread-safe: one buffer per stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillark {

struct SseEvent {
  std::string event = "message";  // the name; "message" when the event names none
  std::string data;               // the data lines joined with "\n"
};

class SseEventBuffer {
 public:
  explicit SseEventBuffer(std::size_t max_event_bytes = SIZE_MAX) : max_(max_event_bytes) {}

  void append(std::string_view text);
  // The complete events at the front of the buffer, in stream order; blocks without data give none.
  std::vector<SseEvent> parse_sse_events();
  // The text not yet taken as events.
  std::string_view rest() const { return std::string_view(buf_).substr(start_); }
  // The data of the beginnings (at most 1 MiB each) of the events dropped for their size since the last
  // call, oldest first.
  std::vector<std::string> take_dropped();

 private:
  std::size_t max_;
  std::string buf_;        // LF-normalised, except a CR at the very end that may pair with the next LF
  std::size_t start_ = 0;  // where the untaken text begins
  std::size_t scan_ = 0;   // no blank line begins before this
  bool skipping_ = false;  // inside an event that was too long
  std::vector<std::string> dropped_;
};

// One event block (the text between blank lines) read as an event; false when it has no data line.
bool read_sse_block(std::string_view block, SseEvent& out);

}  // namespace quillark
