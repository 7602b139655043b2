/*
 * Turns the LoRAs a job asks for into the JSON array for its request body. The engine's list is
 * fetched, read leniently and then searched once per wanted name, stopping at the first miss.
 * Since reading the list cannot fail, a 2xx reply of an unexpected shape shows up as a LoRA that
 * was not found, not as a parse error.
 */
#include "imagegen/loras/lora_selection.h"

#include <algorithm>

#include <fmt/format.h>

namespace quillark {

const char* const kLoraListUnsupported =
    "当前的画图 / 视频引擎版本不支持 LoRA，请到「模型 → 画图 / 视频模型」点「检查更新」升级引擎";

namespace {

// No range check here: a weight of 5 is read as it stands and is limited only when `match_loras`
// builds the request.
ReadResult<float> read_weight(const Json& value) {
  auto number = read_f64(value);
  if (!number) return tl::unexpected(std::move(number.error()));
  return static_cast<float>(*number);
}

std::optional<std::string> text_member(const Json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

const RecordReader<LoraSel>& lora_sel_reader() {
  // The order of the fields is also the order of the values in the array form, so moving one
  // changes how such arrays are read.
  static const RecordReader<LoraSel> reader("LoraSel", {
                                                           required_field("name", &LoraSel::name),
                                                           field("weight", &LoraSel::weight, read_weight),
                                                           field("high_noise", &LoraSel::high_noise),
                                                       });
  return reader;
}

std::vector<EngineLora> read_engine_loras(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return {};
  // Points into `parsed`, which therefore has to outlive the loop below.
  const Json* entries = nullptr;
  if (parsed->is_array()) {
    entries = &*parsed;
  } else if (parsed->is_object()) {
    const auto found = parsed->find("loras");
    if (found != parsed->end() && found->is_array()) entries = &*found;
  }
  if (entries == nullptr) return {};
  std::vector<EngineLora> out;
  out.reserve(entries->size());
  for (const Json& entry : *entries) out.push_back({text_member(entry, "name"), text_member(entry, "path")});
  return out;
}

std::string lora_file_stem(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // Needs its own case: the search for the last dot would find the second one and leave ".".
  if (name == "..") return std::string(name);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  // Only the last extension goes: "loras/style.v2.safetensors" gives "style.v2", and
  // "C:\loras\ink.gguf" gives "ink".
  return std::string(name.substr(0, dot));
}

Result<Json> match_loras(const std::vector<EngineLora>& list, const std::vector<LoraSel>& wanted) {
  Json out = Json::array();
  for (const LoraSel& sel : wanted) {
    // The first entry that fits either way wins. For "ink", an entry named "other" with the path
    // "ink.pt" is taken ahead of a later entry named "ink".
    const auto match = std::find_if(list.begin(), list.end(), [&](const EngineLora& entry) {
      return entry.name.value_or("") == sel.name || (entry.path && lora_file_stem(*entry.path) == sel.name);
    });
    if (match == list.end()) {
      return Err(
          fmt::format("引擎没找到 LoRA「{}」。请确认它在 LoRA 文件夹里，然后重新启动画图 / 视频引擎再试", sel.name));
    }
    Json element = Json::object();
    // The path is sent even when the name made the match; an entry without a path is sent by its
    // name.
    element["path"] = match->path ? *match->path : match->name ? *match->name : sel.name;
    element["multiplier"] = json_f32(std::clamp(sel.weight, -2.0f, 2.0f));
    element["is_high_noise"] = sel.high_noise;
    out.push_back(std::move(element));
  }
  return out;
}

Result<std::optional<Json>> resolve_loras(const HttpClient& client, std::string_view base,
                                          const std::vector<LoraSel>& wanted) {
  // Returning before the request lets a job without LoRAs run on an engine that does not offer the
  // list.
  if (wanted.empty()) return std::optional<Json>();
  HttpRequest request;
  request.url = std::string(base) + "/sdapi/v1/loras";
  auto reply = client.fetch(request);
  if (!reply || reply->status < 200 || reply->status > 299) return Err(kLoraListUnsupported);
  auto matched = match_loras(read_engine_loras(reply->body), wanted);
  if (!matched) return Err(std::move(matched.error()));
  return std::optional<Json>(std::move(*matched));
}

}  // namespace quillark
