// Hub API access: every request to the hub's JSON interface, over the hub and every download line's
// hub relay, with fall-back.
//
// `hub_api_get` builds the candidate bases afresh for each call (the hub base "{hub}/api/" and each
// line's "{line}/api/hf/", the lines first when the last check found the hub unreachable), tries them one
// after another, each once with a fresh client, and hands back the first usable reply: any status but
// 429, 5xx, and 401/403/451 from the public mirror, which move on to the next candidate like a missing
// reply does. The reply's body has been read within the same time limit as the exchange and is capped
// at `max_body`; a body that could not be read is the caller's to report.
//
// The user's token goes only to the hub entry, only over https and never to the public mirror. Nothing
// is kept between calls; a call blocks its thread (run it on the task runtime) and holds no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hf/hub_urls.h"
#include "network/net_status.h"
#include "settings/settings.h"
#include "util/http.h"
#include "util/result.h"

namespace quillark {

struct HubApiOptions {
  HubOrigins origins;
  std::chrono::milliseconds connect_timeout{4000};
  // The connection limit of a second client, when the first cannot be set up at all.
  std::chrono::milliseconds fallback_connect_timeout{15000};
  // One exchange, from connecting until the whole body has been read.
  std::chrono::milliseconds total_timeout{20000};
  // Longest body kept; a longer one counts as unreadable.
  std::uint64_t max_body = 64ull << 20;
  // Certificates to trust in place of the system's (see HttpClientOptions); empty: the system's.
  std::string ca_file;
};

// One base to try.
struct ApiCandidate {
  std::string base;  // the API root, ending in "/"
  bool is_hub = false;

  bool operator==(const ApiCandidate&) const = default;
};

// The candidates in the order they are tried.
std::vector<ApiCandidate> api_candidates(const Settings& settings, const NetStatus& status, const HubOrigins& origins);

// The header "Authorization: Bearer ..." goes to `candidate`: the hub entry over https, not the public
// mirror, with a token that is not blank after trimming. The trimmed token, or empty for none.
std::string token_for(const ApiCandidate& candidate, const Settings& settings, const HubOrigins& origins);

// A usable reply: its status and head, and its body or why the body could not be read.
struct HubReply {
  long status = 0;
  std::vector<HttpHeader> headers;
  Result<std::string> body;
};

// GET `path` (with its query; leading "/" ignored) from the first candidate that answers usably. The
// error is "网络连接失败（{last failure}），请检查网络后重试" or "创建 HTTP 客户端失败".
Result<HubReply> hub_api_get(const Settings& settings, const NetStatus& status, std::string_view path,
                             const HubApiOptions& options);

}  // namespace quillark
