/*
 * Turns a tool's answer into joined text, picture data URLs and a failure flag.
 * `build_call_result` walks the content items in order, collecting text in `parts` and pictures
 * apart from it. Structured content stands in only when no text part was collected, and a fixed
 * sentence only when text and pictures are both empty. Fields are type-checked before use, because
 * the answer may have any shape.
 */
#include "mcp/call_result.h"

#include <fmt/format.h>

#include "mcp/mcp_config.h"

namespace quillark {
namespace {

constexpr std::size_t kMaxImages = 4;

// Gives an empty string for a non-object, a missing key or a non-text value, so callers can format
// the result unchecked.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

McpCallResult build_call_result(const Json& result) {
  McpCallResult out;
  if (!result.is_object()) {
    out.text = "完成（工具没有返回内容）";
    return out;
  }
  if (auto flag = result.find("isError"); flag != result.end() && flag->is_boolean()) out.is_error = flag->get<bool>();
  std::vector<std::string> parts;
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const Json& item : *content) {
      if (!item.is_object()) continue;
      auto type = item.find("type");
      if (type == item.end() || !type->is_string()) continue;
      const std::string& kind = type->get_ref<const std::string&>();
      if (kind == "text") {
        parts.push_back(text_of(item, "text"));
      } else if (kind == "image") {
        auto data = item.find("data");
        // A fifth picture is dropped without a note in the text.
        if (data != item.end() && data->is_string() && out.images.size() < kMaxImages) {
          auto mime = item.find("mimeType");
          const std::string type_text =
              mime != item.end() && mime->is_string() ? mime->get<std::string>() : "image/png";
          out.images.push_back(fmt::format("data:{};base64,{}", type_text, data->get<std::string>()));
        }
      } else if (kind == "audio") {
        parts.emplace_back("[音频内容，Quillark 暂不能播放]");
      } else if (kind == "resource") {
        auto resource = item.find("resource");
        // `contains` has to come before `[]`: on a const object, nlohmann's `[]` with a missing
        // key is undefined behaviour.
        const bool has_text = resource != item.end() && resource->is_object() && resource->contains("text") &&
                              (*resource)["text"].is_string();
        if (has_text) {
          parts.push_back((*resource)["text"].get<std::string>());
        } else {
          parts.push_back(fmt::format("[资源] {}", resource != item.end() ? text_of(*resource, "uri") : ""));
        }
      } else if (kind == "resource_link") {
        parts.push_back(fmt::format("[链接] {} {}", text_of(item, "name"), text_of(item, "uri")));
      }
    }
  }
  // Counts parts, not characters: a single empty text item is enough to keep structured content
  // out. Pictures add no part, so structured content can accompany them.
  if (parts.empty()) {
    if (auto structured = result.find("structuredContent"); structured != result.end()) {
      parts.push_back(compact_sorted(*structured));
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.text += '\n';
    out.text += parts[i];
  }
  if (out.text.empty() && out.images.empty()) {
    out.text = out.is_error ? "工具执行失败（没有返回说明）" : "完成（工具没有返回内容）";
  }
  return out;
}

Json call_result_json(const McpCallResult& result) {
  Json out = Json::object();
  out["text"] = result.text;
  out["images"] = result.images;
  out["is_error"] = result.is_error;
  return out;
}

}  // namespace quillark
