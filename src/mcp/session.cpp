/*
 * Carries JSON-RPC messages to a server and pairs requests with their answers. send_request
 * registers an id in the pending table, sends through send_message, then waits on a future that is
 * settled when the answer is handled. Over stdio and SSE the send only delivers the message; over
 * Streamable HTTP it also reads the reply and passes each parsed message to dispatch_incoming,
 * which may itself send an answer back through send_message. A successful send therefore does not
 * mean that an answer has come.
 */
#include "mcp/session.h"

#include <fmt/format.h>

#include "mcp/jsonrpc.h"
#include "mcp/sse.h"
#include "util/bounded_body.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace quillark {
namespace {

constexpr std::size_t kErrorBodyBytes = 64 * 1024;  // of a failed reply: enough for 300 characters
constexpr std::size_t kHeadBytes = 1 << 20;         // of a reply too large to take: to read its id

tl::unexpected<SendFailure> failed(std::string text, bool timed_out = false) {
  return tl::unexpected<SendFailure>(SendFailure{std::move(text), timed_out});
}

// Rounds up, so 0.4 ms left gives 1 ms and not 0. Past the deadline the result is zero or
// negative, which is why the callers raise it to at least 1 ms.
std::chrono::milliseconds left_until(McpClock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - McpClock::now());
}

bool is_timeout(const HttpError& e) { return e.kind == HttpErrorKind::Timeout || e.kind == HttpErrorKind::HeadTimeout; }

// The first `n` characters of UTF-8 `text`.
std::string first_chars(std::string_view text, std::size_t n) {
  // Each step takes one lead byte and the continuation bytes (10xxxxxx) after it, so a character
  // is never cut. For "aé€" and n = 2 the index goes 0, 1, 3, and the first three bytes are
  // returned.
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

// Accepts tab and printable ASCII only. A session id is sent back as a request header, so a CR or
// LF in it must not get through.
bool header_bytes_ok(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 32 && b <= 126))) return false;
  }
  return true;
}

SendResult send_stdio(McpConnection& c, const Json& message, McpClock::time_point deadline) {
  // The lock covers only the copy of the pointer. The write may block until the deadline, and the
  // copy keeps the child object alive during it.
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(c.stdio->mu);
    child = c.stdio->child;
  }
  if (!child) return failed("发不出去（程序可能已经退出）：no child process");
  // One message is one line: compact JSON escapes line breaks inside strings, so the LF added here
  // is the only one.
  std::string line = write_json_compact(message);
  line.push_back('\n');
  Result<void> wrote = child->write_stdin(line, deadline);
  if (!wrote) {
    // The clock decides what kind of failure it was: one at or after the deadline counts as a
    // time-out, which makes send_request send the cancellation.
    if (McpClock::now() >= deadline) return failed(wrote.error(), true);
    return failed(fmt::format("发不出去（程序可能已经退出）：{}", wrote.error()));
  }
  return {};
}

SendResult send_sse_post(McpConnection& c, const Json& message, McpClock::time_point deadline) {
  const SseLink& link = *c.sse;
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = link.endpoint;
  request.headers.emplace_back("Content-Type", "application/json");
  for (const auto& h : link.headers) request.headers.push_back(h);
  request.body = write_json_compact(message);
  request.timeout = std::max(left_until(deadline), std::chrono::milliseconds(1));
  long status = 0;
  HttpBodySink sink;
  sink.on_head = [&](const HttpResponse& head) {
    status = head.status;
    return false;  // the answer comes on the event stream; the body is not read
  };
  HttpResult<HttpResponse> reply = link.client.stream(request, sink);
  // Refusing the body in on_head can make the stream end with an error although the POST went
  // through. A status other than 0 shows that a head arrived, and then the status alone decides.
  if (!reply && status == 0) {
    if (is_timeout(reply.error())) return failed(reply.error().text, true);
    return failed(fmt::format("连不上：{}", reply.error().text));
  }
  if (reply) status = reply->status;
  if (status < 200 || status > 299) return failed(fmt::format("服务返回 {}", http_status_text(status)));
  return {};
}

// What one Streamable HTTP POST has read of its reply.
struct HttpReply {
  // Stays 0 until a head arrives, which separates a failure to connect from a reply that broke
  // off.
  long status = 0;
  bool event_stream = false;
  bool no_body = false;
  bool reply_seen = false;
  bool too_big = false;
  bool answer_dropped = false;  // an event too large to take was (or may have been) the answer
  std::string body;
  Utf8Pieces decoder;
  std::optional<SseEventBuffer> events;
};

// The POST of one message over the link, with the session's headers, timed to end by `deadline`.
HttpRequest message_post(HttpLink& link, const Json& message, McpClock::time_point deadline) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = link.url;
  request.headers.emplace_back("Accept", "application/json, text/event-stream");
  request.headers.emplace_back("Content-Type", "application/json");
  for (const auto& h : http_link_headers(link)) request.headers.push_back(h);
  request.body = write_json_compact(message);
  request.timeout = std::max(left_until(deadline), std::chrono::milliseconds(1));
  return request;
}

// The head of a POST's reply: the session id it hands out is kept; 202 and 204 carry no body (false:
// the reading stops); a successful reply is an event stream or one JSON message.
bool take_reply_head(HttpReply& r, const HttpResponse& head, HttpLink& link, std::size_t max_bytes) {
  r.status = head.status;
  // Done before the status is looked at, so an id on a 202 or on a failed reply is kept too. A
  // later id replaces an earlier one.
  if (std::optional<std::string> session = head.header("mcp-session-id"); session && header_bytes_ok(*session)) {
    link.session_id.set(*session);
  }
  if (r.status == 202 || r.status == 204) {
    r.no_body = true;
    return false;
  }
  if (r.status >= 200 && r.status <= 299) {
    // Media types ignore case and may carry parameters: "Text/Event-Stream; charset=utf-8" has to
    // match as well.
    std::string type = ascii_lower(head.header("content-type").value_or(""));
    if (!header_bytes_ok(type)) type.clear();
    r.event_stream = type.find("text/event-stream") != std::string::npos;
    // Exists only for a successful event stream, the one case in which take_event_piece uses it.
    if (r.event_stream) r.events.emplace(max_bytes);
  }
  return true;
}

// One piece of an event-stream reply: its complete events are dispatched (noting the awaited answer),
// those too large to take are dropped. False once the answer was seen or dropped: the reading stops.
bool take_event_piece(HttpReply& r, std::string_view piece, McpConnection& c, McpServer& server,
                      const std::optional<Json>& wait_id, std::size_t max_bytes) {
  r.events->append(r.decoder.feed(piece));
  for (SseEvent& event : r.events->parse_sse_events()) {
    Result<Json> value = parse_json(event.data);
    if (!value) {
      append_log_line(*server.log, "[SSE] " + event.data);
      continue;
    }
    // An object with a "method" is the server's own request or notification. Its id may equal ours
    // by chance, so it must not end the reading.
    if (wait_id && value->is_object() && !value->contains("method")) {
      auto id = value->find("id");
      if (id != value->end() && same_json(*id, *wait_id)) r.reply_seen = true;
    }
    // The loop goes on after the awaited answer, so other events that came complete in the same
    // piece are still handled.
    dispatch_incoming(c, *value, server);
  }
  for (const std::string& head : r.events->take_dropped()) {
    drop_oversized_message(head, max_bytes, *server.log, *c.pending);
    const MessageHead read = read_message_head(head);
    // If no id can be read from the kept head, the event may have been the answer. Reading on
    // could then wait until the deadline for something already dropped.
    if (wait_id && (!read.id || same_json(Json(*read.id), *wait_id))) r.answer_dropped = true;
  }
  return !r.reply_seen && !r.answer_dropped;
}

SendResult send_http(McpConnection& c, const Json& message, McpServer& server, McpClock::time_point deadline) {
  HttpLink& link = *c.http;
  const std::size_t max_bytes = server.env->options().max_message_bytes;
  const HttpRequest request = message_post(link, message, deadline);

  // A notification has no id, so this stays empty and an event stream is read until it ends or
  // fails.
  std::optional<Json> wait_id;
  if (message.is_object()) {
    if (auto id = message.find("id"); id != message.end()) wait_id = *id;
  }

  HttpReply r;
  HttpBodySink sink;
  sink.on_head = [&](const HttpResponse& head) { return take_reply_head(r, head, link, max_bytes); };
  sink.on_body = [&](std::string_view piece) {
    if (r.status < 200 || r.status > 299) {
      // Takes only what still fits: with 60 KiB held and a piece of 16 KiB, 4 KiB are added and
      // the reading stops. The inner min keeps the unsigned subtraction from wrapping.
      r.body.append(piece.substr(0, kErrorBodyBytes - std::min(kErrorBodyBytes, r.body.size())));
      return r.body.size() < kErrorBodyBytes;
    }
    if (!r.event_stream) {
      if (append_within(r.body, piece, max_bytes)) return true;
      // Enough of it is kept to read which request it answers.
      r.body.append(piece.substr(0, kHeadBytes - std::min(kHeadBytes, r.body.size())));
      r.too_big = true;
      return false;
    }
    return take_event_piece(r, piece, c, server, wait_id, max_bytes);
  };
  HttpResult<HttpResponse> reply = link.client.stream(request, sink);
  const std::string where = redact_url_password(link.url);
  if (!reply) {
    const HttpError& e = reply.error();
    // The client reports WriteAborted when a callback refuses more data. That is no failure if one
    // of these flags or a status outside 2xx explains the refusal.
    const bool we_stopped =
        e.kind == HttpErrorKind::WriteAborted &&
        (r.no_body || r.reply_seen || r.too_big || r.answer_dropped || r.status < 200 || r.status > 299);
    if (!we_stopped) {
      if (r.status == 0) {
        if (is_timeout(e)) return failed(e.text, true);
        return failed(fmt::format("连不上 {}：{}", where, e.text));
      }
      // Only a time-out on a 2xx reply is reported as one; with another status the code below
      // reports the status.
      if (is_timeout(e) && r.status >= 200 && r.status <= 299) return failed(e.text, true);
      if (r.status >= 200 && r.status <= 299) {
        if (r.event_stream) return failed(fmt::format("连接中断：{}", e.text));
        return failed(e.text);
      }
      // A failed reply whose body broke off: the status still says what happened.
    }
  }
  if (r.no_body) return {};
  if (r.status < 200 || r.status > 299) {
    std::string hint;
    if (r.status == 401 || r.status == 403) hint = "（没有权限：检查 headers 里的令牌）";
    if (r.status == 404) hint = "（网址不对，或者会话过期了）";
    return failed(
        fmt::format("服务返回 {}{}：{}", http_status_text(r.status), hint, first_chars(lossy_utf8(r.body), 300)));
  }
  // The events were dispatched while they arrived, so nothing is left to do.
  if (r.event_stream) return {};
  if (r.too_big) {
    drop_oversized_message(r.body, max_bytes, *server.log, *c.pending);
    return {};
  }
  const std::string text = lossy_utf8(r.body);
  // A 2xx reply with a blank body counts as a delivered message.
  if (trim(text).empty()) return {};
  Result<Json> value = parse_json(trim(text));
  if (!value) return failed(fmt::format("服务返回的不是 JSON：{}", first_chars(text, 200)));
  dispatch_incoming(c, *value, server);
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> http_link_headers(HttpLink& link) {
  std::vector<std::pair<std::string, std::string>> headers = link.headers;
  if (std::optional<std::string> session = link.session_id.get()) {
    headers.emplace_back("Mcp-Session-Id", *session);
    headers.emplace_back("MCP-Protocol-Version", std::string(kProtocolVersion));
  }
  return headers;
}

McpClock::time_point notify_deadline(const McpServer& server) {
  return McpClock::now() + server.env->options().notify_send_limit;
}

void dispatch_incoming(McpConnection& connection, const Json& message, McpServer& server) {
  // The answer gets a deadline of its own, not what is left of the outer send, and its failure is
  // ignored. During an event-stream reply this runs inside the body callback, so no further piece
  // is taken until the answer is sent.
  if (std::optional<Json> answer = handle_incoming(message, *connection.pending)) {
    (void)send_message(connection, *answer, server, notify_deadline(server));
  }
}

SendResult send_message(McpConnection& connection, const Json& message, McpServer& server,
                        McpClock::time_point deadline) {
  switch (connection.kind) {
    case TransportKind::Stdio:
      return send_stdio(connection, message, deadline);
    case TransportKind::Sse:
      return send_sse_post(connection, message, deadline);
    case TransportKind::Http:
      return send_http(connection, message, server, deadline);
  }
  return failed("unknown transport");
}

Result<Json> send_request(const std::shared_ptr<McpConnection>& connection, std::string_view method, const Json& params,
                          std::chrono::milliseconds timeout, McpServer& server) {
  McpConnection& c = *connection;
  const std::uint64_t id = c.next_id.fetch_add(1);
  McpReply reply;
  std::future<Result<Json>> answer = reply.get_future();
  // Registered before the send, because the answer can be handled before send_message returns, as
  // on Streamable HTTP. The future is taken first, since the promise is moved away here.
  c.pending->add(id, std::move(reply));
  const std::string timeout_text =
      fmt::format("等了 {} 秒还没有结果，已放弃", std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  auto give_up = [&]() -> Result<Json> {
    (void)send_message(c, cancelled_message(id), server, notify_deadline(server));
    return Err(timeout_text);
  };

  SendResult sent = send_message(c, request_message(id, method, params), server, McpClock::now() + timeout);
  if (!sent) {
    // Taken out of the table so that no entry is left behind for a request nobody waits for.
    c.pending->remove(id);
    if (sent.error().timed_out) return give_up();
    return Err(sent.error().text);
  }
  // The wait gets the full timeout again after the send: with 60 s, a send that took 50 s can be
  // followed by 60 s of waiting. If remove returns false, another thread has just taken the entry,
  // so this is not a time-out and get() below collects the outcome.
  if (answer.wait_until(McpClock::now() + timeout) != std::future_status::ready && c.pending->remove(id)) {
    return give_up();
  }
  try {
    // Throws future_error when the promise was destroyed without a value, which is reported as a
    // lost connection.
    return answer.get();
  } catch (const std::future_error&) {
    return Err(std::string("连接断开了（MCP 服务可能已经退出，看看服务日志）"));
  }
}

}  // namespace quillark
