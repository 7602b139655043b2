/*
 * Fetches a provider's model list with one GET and reduces the JSON answer to plain names. The
 * callbacks keep the status, content type and a bounded body while the exchange runs; the outcome
 * is judged only afterwards, in the order no reply head, failure status, not JSON, no names.
 * Reading the names is separate from the transfer and works on an already parsed reply.
 */
#include "apis/model_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "apis/relay.h"
#include "util/bounded_body.h"
#include "util/http.h"
#include "util/text.h"

namespace quillark {
namespace {

constexpr const char* kNoModels = "接口没有返回模型，请手动填写模型名";

// The name an element of the list gives: its "id" when a string, else its "name" when a string.
std::optional<std::string> model_entry_name(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  for (const char* key : {"id", "name"}) {
    auto it = entry.find(key);
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> model_names_from_reply(const Json& reply) {
  if (!reply.is_object()) return Err(kNoModels);
  const Json* list = nullptr;
  // A member that is not an array is passed over, so a null "data" still lets "models" be read. An
  // empty "data" array does end the search, and the reply then counts as having no models.
  for (const char* key : {"data", "models"}) {
    auto it = reply.find(key);
    if (it != reply.end() && it->is_array()) {
      list = &*it;
      break;
    }
  }
  if (list == nullptr) return Err(kNoModels);
  std::vector<std::string> names;
  for (const Json& entry : *list) {
    if (auto name = model_entry_name(entry)) names.push_back(std::move(*name));
  }
  if (names.empty()) return Err(kNoModels);
  std::sort(names.begin(), names.end());
  // std::unique drops only equal neighbours, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::vector<std::string>> list_provider_models(std::string_view base_url, std::string_view key,
                                                      const ModelListOptions& options) {
  HttpClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  client_options.total_timeout = options.total_timeout;
  client_options.poll_interval = options.poll_interval;
  client_options.user_agent = "Quillark";
  const HttpClient client(client_options);

  HttpRequest request;
  request.url = api_endpoint_url(base_url, "models");
  const std::string_view token = trim(key);
  if (token.empty()) {
    request.headers.emplace_back("Authorization", "Bearer ");  // sent even without a key
  } else {
    request.bearer_token = std::string(token);
  }

  long status = 0;
  std::string content_type;
  BoundedBody body{options.max_body};
  HttpBodySink sink;
  sink.on_head = [&](const HttpResponse& head) {
    status = head.status;
    content_type = head.header("Content-Type").value_or("");
    return true;
  };
  sink.on_body = [&](std::string_view piece) { return body.take(piece); };
  HttpResult<HttpResponse> reply = client.stream(request, sink);
  // The status stays 0 until a head arrives, which tells an unreachable provider from one whose
  // body failed later.
  if (status == 0) {
    return Err(fmt::format("连不上 {}：{}", base_url, reply ? "no reply" : reply.error().text));
  }
  // A body that broke off, timed out or was too long reads as the empty text.
  const std::string text = reply && !body.too_large ? reply_body_text(body.text, content_type) : std::string();
  // Checked before parsing, so a failure with an HTML or empty body still reports its status. A
  // 2xx reply with an unreadable body goes on as empty text and fails the parse below.
  if (status < 200 || status > 299) return Err(api_error_message(status, text));
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return Err("返回的不是模型列表");
  return model_names_from_reply(parsed);
}

}  // namespace quillark
