// LoRA weights for image and video jobs: the requested ones matched against what the running engine
// sees, and the "lora" member of the job's request body.
//
// A job names its LoRAs by text (`LoraSel`). Before it is submitted, `resolve_loras` asks the engine
// for its list (GET "{base}/sdapi/v1/loras") and matches every requested name, in order, against the
// entries' "name" and the file stems of their "path", exactly (letter case counts). The list is fetched
// anew for every job; nothing is cached and no lock is taken.
//
// `match_loras`, `read_engine_loras` and `lora_file_stem` are pure. `resolve_loras` blocks its thread
// for the one request, with the time-out behaviour of the client the job hands in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http.h"
#include "util/json.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace quillark {

// One requested LoRA: the object {"name", "weight", "high_noise"} or the array of those values in that
// order (missing trailing values keep their defaults).
struct LoraSel {
  std::string name;
  float weight = 1.0f;
  bool high_noise = false;
};

// The reader of one `LoraSel` ("name" required; "weight" any number, kept at single precision).
const RecordReader<LoraSel>& lora_sel_reader();

// One entry of the engine's LoRA list; a member that is absent or not text is none.
struct EngineLora {
  std::optional<std::string> name;
  std::optional<std::string> path;
};

// The engine's list from the body of its reply: a JSON array of entries, or an object whose "loras" is
// one. Anything else, an unreadable body included, is the empty list; an entry that is not an object
// has neither member. Never fails.
std::vector<EngineLora> read_engine_loras(std::string_view body);

// The last component of `path` without its last extension. Both "/" and "\" separate components (the
// engine reports the paths of its own platform); ".." and a name whose only dot is its first character
// are taken whole.
std::string lora_file_stem(std::string_view path);

// The "lora" array for `wanted`, one element {"path", "multiplier", "is_high_noise"} per requested
// LoRA in order, each from the first entry of `list` whose name equals the requested name or whose
// path's file stem does. The multiplier is the weight clamped to -2 .. 2. The first name that matches
// nothing fails with "引擎没找到 LoRA「{}」。请确认它在 LoRA 文件夹里，然后重新启动画图 / 视频引擎再试".
Result<Json> match_loras(const std::vector<EngineLora>& list, const std::vector<LoraSel>& wanted);

// "当前的画图 / 视频引擎版本不支持 LoRA，请到「模型 → 画图 / 视频模型」点「检查更新」升级引擎"
extern const char* const kLoraListUnsupported;

// None when `wanted` is empty (no request is sent); else the engine's list from "{base}/sdapi/v1/loras"
// through `client`, matched by `match_loras`. A request that fails or answers outside 2xx fails with
// `kLoraListUnsupported`.
Result<std::optional<Json>> resolve_loras(const HttpClient& client, std::string_view base,
                                          const std::vector<LoraSel>& wanted);

}  // namespace quillark
