/*
 * Decides whether ModelScope can serve a given file by asking for one byte and looking only at the
 * reply's head. `make_route_probe` fixes the address, client and expected size; `probe_route`
 * sends the request, copies the needed headers and stops the transfer. `judge_probe_reply` then
 * gives the verdict without touching the network.
 */
#include "hf/route_probe.h"

#include <limits>

#include "util/text.h"

namespace quillark {

namespace {

// The header's text when it is made only of visible ASCII, spaces and tabs.
std::optional<std::string_view> visible_ascii(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // Bytes from 0x80 up are refused whether `char` is signed or not: they are either negative or
  // above "~". The returned view points into `value`, which must outlive it.
  for (char c : *value) {
    if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
  }
  return std::string_view(*value);
}

// An unsigned decimal with an optional leading "+"; none for anything else or past 64 bits.
bool size_matches(std::optional<std::uint64_t> total, std::uint64_t expected) {
  // An unreadable total fails even when `expected` is 0; that value only lifts the comparison.
  return total && (expected == 0 || *total == expected);
}

}  // namespace

RouteProbe make_route_probe(std::shared_ptr<const HttpClient> client, const HubOrigins& origins,
                            const ProbeTarget& target) {
  return RouteProbe{modelscope_file_url(origins, target.repo, target.path), std::move(client), target.size};
}

bool judge_probe_reply(const ProbeHead& head, std::uint64_t expected) {
  // An absent or unprintable content type becomes empty text, so the status and size checks
  // decide.
  const std::string type = ascii_lower(visible_ascii(head.content_type).value_or(""));
  if (type.starts_with("text/html") || type.find("json") != std::string::npos) return false;
  if (head.status == 206) {
    const std::optional<std::string_view> range = visible_ascii(head.content_range);
    if (!range) return false;
    const std::size_t slash = range->rfind('/');
    if (slash == std::string_view::npos) return false;
    // "bytes 0-0/12345" gives 12345, the size of the whole file and not of the one-byte piece.
    return size_matches(parse_unsigned<std::uint64_t>(trim(range->substr(slash + 1))), expected);
  }
  if (head.status == 200) {
    if (!head.content_length) return false;
    // A 200 means the range was not applied, so here the body length itself is the file size.
    return size_matches(parse_unsigned<std::uint64_t>(trim(*head.content_length)), expected);
  }
  return false;
}

bool probe_route(const RouteProbe& probe) {
  if (!probe.client) return false;
  HttpRequest request;
  request.url = probe.url;
  request.headers = {{"Range", "bytes=0-0"}};
  std::optional<ProbeHead> head;
  HttpBodySink sink;
  sink.on_head = [&](const HttpResponse& reply) {
    head = ProbeHead{reply.status, reply.header("content-type"), reply.header("content-range"),
                     reply.header("content-length")};
    return false;  // judged on the head alone; stopping here ends the transfer
  };
  sink.on_body = [](std::string_view) { return false; };
  (void)probe.client->stream(request, sink);
  // The transfer's own result is ignored, since stopping it early is intended. Without any reply
  // `head` stays empty and the answer is false.
  return head && judge_probe_reply(*head, probe.expected);
}

}  // namespace quillark
