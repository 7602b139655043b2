// The readers of a server's message streams: the standard output of a local server (`StdoutReader`),
// the event stream of a legacy SSE server (`SseStream`, which also waits for the "endpoint" event
// while the connection is set up) and the message stream a Streamable HTTP server may offer for its
// own requests (`HttpListenStream`).
//
// A reader holds only a weak reference to its server record, the connection's waiting requests and the
// log. It answers the server's requests over its own connection only, and its end handling touches the
// server's state only while the server's slot still holds that connection: a stopped or replaced
// connection's end never marks its successor. A message longer than the options' limit is logged and
// dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/records.h"
#include "mcp/sse.h"
#include "util/text.h"

namespace quillark {

class StdoutReader {
 public:
  StdoutReader(const std::shared_ptr<McpServer>& server, std::shared_ptr<PendingMap> pending);
  // The process layer's line limit: one above the longest message taken whole.
  std::size_t line_limit() const { return limit_ + 1; }
  void on_line(std::string_view bytes);
  void on_end();

 private:
  std::weak_ptr<McpServer> server_;
  std::shared_ptr<PendingMap> pending_;
  std::shared_ptr<McpLog> log_;
  std::shared_ptr<McpEnv> env_;
  std::size_t limit_;
};

// Handles one message read from a stream: a tool-list change starts a refresh (when `refresh`), the
// rest goes to `handle_incoming`, whose answer is sent over the server's current connection when that
// is still the connection of `pending`.
void handle_stream_message(const Json& message, McpServer& server, const std::shared_ptr<PendingMap>& pending,
                           bool refresh);

// The GET of a legacy SSE server on one task: first the wait for the "endpoint" event, then the reader.
// Stopped through its cancel flag; a stopped stream runs no end handling.
class SseStream : public std::enable_shared_from_this<SseStream> {
 public:
  SseStream(const std::shared_ptr<McpServer>& server, std::shared_ptr<PendingMap> pending);

  // Starts the GET on a task and waits for the endpoint as the set-up requires. The endpoint text as
  // the server sent it, or the set-up's error text (the stream is then stopped).
  Result<std::string> start(const HttpClient& client, const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& headers);
  const CancelFlag& cancel_flag() const { return cancel_; }

 private:
  void run(HttpClient client, HttpRequest request);
  bool on_body(std::string_view piece);
  void finish(const HttpResult<HttpResponse>& result);

  std::weak_ptr<McpServer> server_;
  std::shared_ptr<PendingMap> pending_;
  std::shared_ptr<McpLog> log_;
  std::shared_ptr<McpEnv> env_;
  CancelFlag cancel_ = make_cancel_flag();
  std::string url_;
  Utf8Pieces decoder_;
  SseEventBuffer events_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<long> status_;
  std::chrono::steady_clock::time_point head_at_;
  std::optional<std::string> endpoint_;
  bool handed_over_ = false;  // the endpoint went to the set-up: from now on this is the reader
  bool ended_ = false;
  std::string end_error_;
};

// The GET of a Streamable HTTP endpoint on one task: a server that answers it with an event stream
// sends there the requests and notifications that belong to no request of ours (such as its
// "roots/list" after the handshake). A server that answers otherwise (405 and the like) offers no such
// stream, and the connection goes on without it. Its end fails nothing and marks nothing: the answers
// to our requests come on the POSTs. Stopped through the link's `listen_cancel`.
class HttpListenStream : public std::enable_shared_from_this<HttpListenStream> {
 public:
  HttpListenStream(const std::shared_ptr<McpServer>& server, std::shared_ptr<PendingMap> pending, CancelFlag cancel);

  // Starts the GET (with the session headers in `headers`) and waits up to the options'
  // `listen_head_wait` for its head, so the server knows the stream before the handshake goes on.
  void start(const HttpClient& client, const std::string& url,
             const std::vector<std::pair<std::string, std::string>>& headers);

 private:
  void run(HttpClient client, HttpRequest request);

  std::weak_ptr<McpServer> server_;
  std::shared_ptr<PendingMap> pending_;
  std::shared_ptr<McpLog> log_;
  std::shared_ptr<McpEnv> env_;
  CancelFlag cancel_;
  Utf8Pieces decoder_;
  SseEventBuffer events_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool head_or_end_ = false;
};

}  // namespace quillark
