/*
 * Cuts a stream of text pieces into server-sent events. append stores a piece with CRLF turned
 * into LF, parse_sse_events returns the events closed by a blank line, and take_dropped, called
 * after it, gives the heads of those that grew too large. Between calls start_ marks the first
 * unread event and scan_ where the search for a blank line resumes.
 */
#include "mcp/sse.h"

#include "util/text.h"

#include <algorithm>
#include <utility>

namespace quillark {

namespace {
constexpr std::size_t kDroppedHead = 1 << 20;
}  // namespace

void SseEventBuffer::append(std::string_view text) {
  if (text.empty()) return;
  // A CRLF may be split between two pieces. With "a\n\r" held and "\n" arriving, the CR is
  // removed, scan_ goes back from 2 to 1, and the blank line is found at 1.
  if (!buf_.empty() && buf_.back() == '\r' && text.front() == '\n') buf_.pop_back();
  // A blank line may begin at the last byte kept so far.
  if (!buf_.empty()) scan_ = std::min(scan_, buf_.size() - 1);
  buf_.reserve(buf_.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    buf_.push_back(text[i]);
  }
}

std::vector<SseEvent> SseEventBuffer::parse_sse_events() {
  std::vector<SseEvent> events;
  for (;;) {
    const std::size_t from = std::max(scan_, start_);
    const std::size_t blank = buf_.find("\n\n", from);
    if (blank == std::string::npos) {
      // A later blank line may begin with the last byte seen so far.
      scan_ = buf_.empty() ? 0 : buf_.size() - 1;
      // An unfinished event over the limit is given up once: its head is kept for take_dropped,
      // and the flag lets the rest pass unstored.
      if (!skipping_ && buf_.size() - start_ > max_) {
        skipping_ = true;
        SseEvent head;
        (void)read_sse_block(std::string_view(buf_).substr(start_, kDroppedHead), head);
        dropped_.push_back(std::move(head.data));
      }
      if (skipping_) {
        // Keep only the last byte, which may be the first LF of the blank line that ends the event.
        buf_.erase(0, buf_.empty() ? 0 : buf_.size() - 1);
        start_ = 0;
        scan_ = 0;
      }
      break;
    }
    // This blank line ends the event being skipped, so what precedes it is not parsed.
    if (skipping_) {
      skipping_ = false;
    } else {
      SseEvent event;
      if (read_sse_block(std::string_view(buf_).substr(start_, blank - start_), event)) {
        events.push_back(std::move(event));
      }
    }
    start_ = blank + 2;
    scan_ = start_;
  }
  // Erasing only when at least half the buffer is consumed saves moving the rest on each call.
  if (start_ > 0 && start_ * 2 >= buf_.size()) {
    buf_.erase(0, start_);
    scan_ -= std::min(scan_, start_);
    start_ = 0;
  }
  return events;
}

std::vector<std::string> SseEventBuffer::take_dropped() { return std::exchange(dropped_, {}); }

bool read_sse_block(std::string_view block, SseEvent& out) {
  std::string name = "message";
  std::string data;
  bool has_data = false;
  while (!block.empty()) {
    const std::size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 5 && line.starts_with("event:")) {
      name = std::string(trim(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view rest = line.substr(5);
      // Just one space is removed; further ones belong to the data.
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      if (has_data) data.push_back('\n');
      data.append(rest);
      has_data = true;
    }
  }
  if (!has_data) return false;
  out.event = std::move(name);
  out.data = std::move(data);
  return true;
}

}  // namespace quillark
