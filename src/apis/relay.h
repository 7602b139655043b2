// The streamed chat relay: one chat completion from a remote provider, forwarded to the page as
// "api-stream" events while it arrives, until "end", "error" or an abort.
//
// `prepare_stream` is the rule part of `api_stream` (provider lookup, key check, body completion);
// `stream_chat` is the worker, run as a task of the runtime, one per request, with its own HTTP client.
// A `StreamRegistry` holds the abort flag of every running request by id: an id is registered before
// its worker starts, a running id given again aborts the earlier worker, a worker removes only its own
// entry, and the flag is checked before every event, so an aborted request sends nothing more (an event
// being sent at that moment may still arrive). The reply body is forwarded as UTF-8 text as it comes:
// ill-formed bytes become U+FFFD, and only a character cut at the end of a piece waits for the next.
//
// The API key travels only in the Authorization header: never in an event, an error text or a log.
// The registry is safe from any thread; its lock is held for one map operation only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apis/providers.h"
#include "util/cancel.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

inline constexpr std::string_view kApiStreamEvent = "api-stream";

// The request address for `path` under a provider's base address: trimmed, every trailing "/"
// removed, one trailing "/chat/completions" removed, then "/" and `path`.
std::string api_endpoint_url(std::string_view base, std::string_view path);

// "API 返回错误 HTTP {status}{hint}：{message}" for a reply with a failure status; the message is the
// body's error.message, message or error string, else its first 300 characters.
std::string api_error_message(long status, std::string_view body);

// A reply body as text, decoded by the charset its content type names (UTF-8 when none or unknown);
// malformed bytes become U+FFFD.
std::string reply_body_text(std::string_view body, std::string_view content_type);

// The payload of one "api-stream" event: {"id", "kind", "text"}.
Json api_stream_event(std::string_view id, std::string_view kind, std::string_view text);

// What a worker needs: the provider's address and key exactly as stored and the completed body.
struct StreamRequest {
  std::string base_url;
  std::string key;
  Json body;
};

// The checks and body completion of `api_stream`: the first provider with the id, a key that is not
// blank, the model (argument, else the provider's), and "model" and "stream": true set in the body (a
// null body becomes an object). Errors: "找不到这个 API 配置，可能已经删除", "{name} 还没填 API Key".
// `body` must be an object or null (the command refuses anything else).
Result<StreamRequest> prepare_stream(const std::vector<Provider>& providers, std::string_view provider_id,
                                     std::string_view model, Json body);

// Forwards a byte stream as UTF-8 text: each piece gives the text that is complete so far (ill-formed
// bytes as U+FFFD); a character cut at the end of the piece is held back for the next one.
class Utf8Carry {
 public:
  std::string push(std::string_view piece);
  // Bytes still held back (an incomplete character).
  std::size_t held() const { return carry_.size(); }

 private:
  std::string carry_;
};

// The running requests by id.
class StreamRegistry {
 public:
  // Registers `id` with a fresh flag and returns it; a request still running under the same id is
  // aborted first.
  CancelFlag start(const std::string& id);
  // Aborts and removes the request `id`, if any.
  void abort(const std::string& id);
  // Removes `id` when it still maps to `flag` (a worker removing itself).
  void finish(const std::string& id, const CancelFlag& flag);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, CancelFlag> flags_;
};

struct RelayOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds piece_timeout{300000};  // each wait for the next piece of the reply
  std::chrono::milliseconds poll_interval{100};
  std::uint64_t max_error_body = 4u << 20;  // an error reply's body beyond this counts as unreadable
};

// Sends one event of this request: kind and text.
using StreamEmit = std::function<void(std::string_view kind, std::string_view text)>;

// The worker: posts the request and forwards the reply through `emit` ("data" pieces, then one "end"
// or one "error"), checking `abort` before every event. Blocks until the exchange ends.
void stream_chat(const StreamRequest& request, const RelayOptions& options, const CancelFlag& abort,
                 const StreamEmit& emit);

}  // namespace quillark
