// The provider model list: the model names a provider's "models" endpoint offers, sorted by their
// UTF-8 bytes, each once, for a provider that need not be saved yet. Keeps no state; safe from any
// thread; blocks for one HTTP exchange (at most the total time-out). The key is never in an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace quillark {

struct ModelListOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds total_timeout{20000};
  std::chrono::milliseconds poll_interval{100};
  std::uint64_t max_body = 4u << 20;  // a longer body counts as unreadable
};

// The names a parsed "models" reply gives, sorted and unique, or the error text of the reply form:
// "接口没有返回模型，请手动填写模型名".
Result<std::vector<std::string>> model_names_from_reply(const Json& reply);

// `api_models`: GET {base}/models with "Authorization: Bearer {trimmed key}" (also for an empty key).
// Errors: "连不上 {baseUrl as given}：{client error}", the failure-status text of api_error_message,
// "返回的不是模型列表", "接口没有返回模型，请手动填写模型名".
Result<std::vector<std::string>> list_provider_models(std::string_view base_url, std::string_view key,
                                                      const ModelListOptions& options = {});

}  // namespace quillark
