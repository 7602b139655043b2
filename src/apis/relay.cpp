/*
 * Sends one chat request to a provider and turns the reply into "data", "end" and "error" events.
 * prepare_stream picks the provider and completes the body, stream_chat runs the exchange, and the
 * registry's flag lets another thread stop it. A successful reply passes through Utf8Carry piece
 * by piece, while a failed one is gathered and becomes a single error message. The URL, charset
 * and error-text helpers keep no state, so they also serve requests that do not stream.
 */
#include "apis/relay.h"

#include <fmt/format.h>

#include <optional>

#include "util/bounded_body.h"
#include "util/encoding.h"
#include "util/http.h"
#include "util/text.h"

namespace quillark {
namespace {

constexpr std::string_view kUserAgent = "Quillark";

std::string_view status_hint(long status) {
  switch (status) {
    case 401:
    case 403:
      return "（Key 不对或没有权限，请检查 API Key）";
    case 402:
      return "（账户余额不足）";
    case 404:
      return "（接口地址或模型名不对）";
    case 429:
      return "（请求太频繁或额度用完了，稍后再试）";
    default:
      return "";
  }
}

// The first `n` code points of UTF-8 `text`.
std::string_view first_chars(std::string_view text, std::size_t n) {
  // Each round takes one byte and then the continuation bytes behind it, so the cut never falls
  // inside a character: "é!" with n = 1 gives the two bytes of "é".
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// How many bytes at the end of `bytes` are the start of a character that the next piece may complete.
std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // Three bytes back is enough, since a UTF-8 character has at most four and an unfinished one at
  // most three. For "a" E4 BD, k = 1 sees a continuation byte and k = 2 finds the lead E4 of
  // length 3, so 2 bytes are held.
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto lead = static_cast<unsigned char>(bytes[n - k]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
      length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
      length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
      length = 4;
    // Covers a complete character and also ASCII or an invalid lead, whose length stays 0: waiting
    // for more bytes would change nothing.
    if (length <= k) return 0;
    if (k >= 2) {
      const auto second = static_cast<unsigned char>(bytes[n - k + 1]);
      // Some leads allow only part of the continuation range as second byte, which excludes
      // overlong forms, surrogates and values above U+10FFFF. E0 80 can never become a character,
      // so it is released at once instead of held.
      unsigned char lo = 0x80, hi = 0xBF;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
      if (second < lo || second > hi) return 0;
    }
    return k;  // a third byte, if any, is a continuation byte (checked by the loop)
  }
  // Reached for empty input, or when the bytes looked at are all continuation bytes, as at the end
  // of a complete four-byte character.
  return 0;
}

bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string api_endpoint_url(std::string_view base, std::string_view path) {
  // Trailing slashes go before the suffix test, so both a base URL and a full chat URL are
  // accepted: "h/v1/chat/completions/" with the path "models" gives "h/v1/models".
  std::string_view b = trim(base);
  while (b.ends_with('/')) b.remove_suffix(1);
  constexpr std::string_view kChat = "/chat/completions";
  if (b.ends_with(kChat)) b.remove_suffix(kChat.size());
  return fmt::format("{}/{}", b, path);
}

std::string api_error_message(long status, std::string_view body) {
  // The first text found wins: error.message, then a top-level message, then error itself as a
  // string. A body with none of these, or one that is not JSON, is quoted up to 300 characters.
  std::optional<std::string> message;
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object()) {
      auto inner = error->find("message");
      if (inner != error->end() && inner->is_string()) message = inner->get<std::string>();
    }
    if (!message) {
      auto top = parsed.find("message");
      if (top != parsed.end() && top->is_string()) message = top->get<std::string>();
    }
    if (!message && error != parsed.end() && error->is_string()) message = error->get<std::string>();
  }
  if (!message) message = std::string(first_chars(body, 300));
  return fmt::format("API 返回错误 HTTP {}{}：{}", status, status_hint(status), *message);
}

std::string reply_body_text(std::string_view body, std::string_view content_type) {
  const std::string lower = ascii_lower(content_type);
  const std::size_t at = lower.find("charset=");
  if (at != std::string::npos) {
    // The position was found in the lowered copy but the label is cut from the original, which
    // works because ASCII lowering keeps the length; 8 is the length of "charset=". An unknown
    // label falls through to UTF-8.
    std::string_view label = std::string_view(content_type).substr(at + 8);
    label = label.substr(0, label.find(';'));
    if (label.size() >= 2 && label.front() == '"' && label.back() == '"') label = label.substr(1, label.size() - 2);
    if (auto encoding = encoding_for_label(label)) return decode_with_encoding(body, *encoding).text;
  }
  return lossy_utf8(body);
}

Json api_stream_event(std::string_view id, std::string_view kind, std::string_view text) {
  Json out = Json::object();
  out["id"] = std::string(id);
  out["kind"] = std::string(kind);
  out["text"] = std::string(text);
  return out;
}

Result<StreamRequest> prepare_stream(const std::vector<Provider>& providers, std::string_view provider_id,
                                     std::string_view model, Json body) {
  const Provider* found = nullptr;
  for (const Provider& p : providers) {
    if (p.id == provider_id) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) return Err("找不到这个 API 配置，可能已经删除");
  // A key of only blanks counts as missing, matching the trim that stream_chat applies before
  // sending it.
  if (trim(found->key).empty()) return Err(fmt::format("{} 还没填 API Key", found->name));
  if (body.is_null()) body = Json::object();
  // An empty model argument falls back to the provider's saved model. Whatever the caller's body
  // held under "model" or "stream" is replaced.
  body["model"] = std::string(model.empty() ? std::string_view(found->model) : model);
  body["stream"] = true;
  return StreamRequest{found->base_url, found->key, std::move(body)};
}

std::string Utf8Carry::push(std::string_view piece) {
  carry_.append(piece);
  // At most three bytes stay behind. If E4 BD arrives first, the result is empty and both are
  // kept; a following A0 21 then gives the whole character and "!".
  const std::size_t keep = incomplete_tail(carry_);
  std::string out = lossy_utf8(std::string_view(carry_).substr(0, carry_.size() - keep));
  // Must follow the conversion above, which reads from a view into carry_.
  carry_.erase(0, carry_.size() - keep);
  return out;
}

CancelFlag StreamRegistry::start(const std::string& id) {
  CancelFlag flag = make_cancel_flag();
  std::lock_guard lock(mutex_);
  auto [it, inserted] = flags_.try_emplace(id, flag);
  // A reused id cancels its earlier stream and takes over the entry, so at most one flag is
  // reachable per id.
  if (!inserted) {
    it->second->cancel();
    it->second = flag;
  }
  return flag;
}

void StreamRegistry::abort(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(id);
  if (it == flags_.end()) return;
  it->second->cancel();
  // Erasing at once frees the id for a new stream; the aborted task's later finish then finds no
  // entry of its own.
  flags_.erase(it);
}

void StreamRegistry::finish(const std::string& id, const CancelFlag& flag) {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(id);
  // Comparing the flag keeps a replaced stream that ends late from removing its successor's entry,
  // which would put the new stream out of reach of abort.
  if (it != flags_.end() && it->second == flag) flags_.erase(it);
}

std::size_t StreamRegistry::size() const {
  std::lock_guard lock(mutex_);
  return flags_.size();
}

void stream_chat(const StreamRequest& request, const RelayOptions& options, const CancelFlag& abort,
                 const StreamEmit& emit) {
  auto send = [&](std::string_view kind, std::string_view text) {
    // Events pass through this check, so a cancelled stream falls silent and gets no closing "end"
    // or "error".
    if (!abort->cancelled()) emit(kind, text);
  };
  HttpClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  client_options.user_agent = std::string(kUserAgent);
  client_options.poll_interval = options.poll_interval;
  const HttpClient client(client_options);

  HttpRequest http;
  http.method = HttpMethod::Post;
  http.url = api_endpoint_url(request.base_url, "chat/completions");
  http.headers = {{"Content-Type", "application/json"}};
  http.bearer_token = std::string(trim(request.key));
  http.body = write_json_compact(request.body);
  http.piece_timeout = options.piece_timeout;
  http.cancel = abort;

  long status = 0;
  std::string content_type;
  BoundedBody error_body{options.max_error_body};
  Utf8Carry carry;
  HttpBodySink sink;
  sink.on_head = [&](const HttpResponse& head) {
    status = head.status;
    content_type = head.header("Content-Type").value_or("");
    return true;
  };
  sink.on_body = [&](std::string_view piece) {
    // A failure body is not chat data; it is collected for the one error message built after the
    // exchange.
    if (!success(status)) return error_body.take(piece);
    std::string text = carry.push(piece);
    if (!text.empty()) send("data", text);
    return !abort->cancelled();
  };
  HttpResult<HttpResponse> reply = client.stream(http, sink);

  if (abort->cancelled()) return;
  if (status == 0) {
    // No reply head: the request could not be made or sent.
    send("error", fmt::format("连不上 {}：{}", request.base_url, reply ? "no reply" : reply.error().text));
  } else if (!success(status)) {
    // A body that broke off or was too long counts as unreadable.
    const std::string text =
        reply && !error_body.too_large ? reply_body_text(error_body.text, content_type) : std::string();
    send("error", api_error_message(status, text));
  } else if (reply) {
    // Sent only when the status was a success and the exchange also completed; a break after some
    // data ends in an "error" instead.
    send("end", "");
  } else if (reply.error().kind == HttpErrorKind::Stalled) {
    // The five minutes are fixed text, while the limit itself comes from options.piece_timeout, so
    // the two have to be changed together.
    send("error", "API 超过 5 分钟没有响应");
  } else {
    send("error", fmt::format("连接中断：{}", reply.error().text));
  }
}

}  // namespace quillark
