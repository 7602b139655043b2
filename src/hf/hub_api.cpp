/*
 * Sends a GET to the hub's candidates in turn until one gives a usable reply. `hub_api_get` takes
 * the ordered list, picks token and mirror rules for each entry, and lets `attempt` stream one
 * exchange. The status line alone decides whether to move on; once a status is accepted, a body
 * failure travels inside the reply and no further candidate is asked.
 */
#include "hf/hub_api.h"

#include <fmt/format.h>

#include "network/lines.h"
#include "util/bounded_body.h"
#include "util/text.h"

namespace quillark {

namespace {

bool is_mirror_base(std::string_view base, const HubOrigins& origins) {
  // Every string starts with an empty prefix, so without the first test an unset mirror would
  // match all bases.
  return !origins.mirror.empty() && base.starts_with(origins.mirror);
}

// The statuses after which the next candidate is asked.
bool moves_on(long status, bool mirror) {
  if (status == 429 || (status >= 500 && status <= 599)) return true;
  // A 403 from the mirror moves on, but a 403 from the hub itself is returned to the caller, as is
  // a 404 from either.
  return mirror && (status == 401 || status == 403 || status == 451);
}

// One attempt's outcome: a usable reply, or the text of why it was not.
struct Attempt {
  std::optional<HubReply> reply;
  std::string failure;
  bool client_failed = false;  // libcurl could not be set up at all
};

Attempt attempt(const ApiCandidate& candidate, std::string_view path, const std::string& token, bool mirror,
                const HubApiOptions& options, std::chrono::milliseconds connect_timeout) {
  HttpClientOptions client_options;
  client_options.connect_timeout = connect_timeout;
  client_options.total_timeout = options.total_timeout;
  client_options.ca_file = options.ca_file;
  const HttpClient client(client_options);

  HttpRequest request;
  request.url = candidate.base + std::string(path);
  request.bearer_token = token;

  // Stays 0 until a head arrives, which is how a missing reply is recognised below.
  long status = 0;
  std::vector<HttpHeader> headers;
  bool skipped = false;
  BoundedBody body{options.max_body};
  HttpBodySink sink;
  sink.on_head = [&](const HttpResponse& head) {
    status = head.status;
    if (!head.hops.empty()) headers = head.hops.back().headers;
    skipped = moves_on(status, mirror);
    return !skipped;
  };
  sink.on_body = [&](std::string_view piece) { return body.take(piece); };
  HttpResult<HttpResponse> result = client.stream(request, sink);

  Attempt out;
  if (status == 0) {
    out.client_failed = !result && result.error().kind == HttpErrorKind::Internal;
    out.failure = result ? "empty reply" : result.error().text;
    return out;
  }
  // Tested before `result`, so a refused head is reported by its status and not as a broken
  // transfer.
  if (skipped) {
    out.failure = fmt::format("HTTP {}", status);
    return out;
  }
  HubReply reply{status, std::move(headers), std::move(body.text)};
  // The size is checked first, so it is the reported reason even if the stopped transfer also
  // ended in an error.
  if (body.too_large) {
    reply.body = Err(fmt::format("reply larger than {} bytes", options.max_body));
  } else if (!result) {
    reply.body = Err(result.error().text);
  }
  out.reply = std::move(reply);
  return out;
}

}  // namespace

std::vector<ApiCandidate> api_candidates(const Settings& settings, const NetStatus& status, const HubOrigins& origins) {
  const ApiCandidate hub{hub_base_url(settings.custom_mirror, origins) + "/api/", true};
  std::vector<ApiCandidate> out;
  // The hub is added exactly once, first or last, so the list is never empty and a failure text
  // exists when all candidates fail.
  if (status.hf_ok) out.push_back(hub);
  for (const DownloadLine& line : download_lines(settings)) out.push_back({line.url + "/api/hf/", false});
  if (!status.hf_ok) out.push_back(hub);
  return out;
}

std::string token_for(const ApiCandidate& candidate, const Settings& settings, const HubOrigins& origins) {
  if (!candidate.is_hub) return "";
  // Never in clear text, and never to the public mirror typed in as the hub.
  if (!candidate.base.starts_with("https://") || is_mirror_base(candidate.base, origins)) return "";
  return std::string(trim(settings.hf_token));
}

Result<HubReply> hub_api_get(const Settings& settings, const NetStatus& status, std::string_view path,
                             const HubApiOptions& options) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string last_failure;
  for (const ApiCandidate& candidate : api_candidates(settings, status, options.origins)) {
    const std::string token = token_for(candidate, settings, options.origins);
    const bool mirror = is_mirror_base(candidate.base, options.origins);
    Attempt tried = attempt(candidate, path, token, mirror, options, options.connect_timeout);
    if (tried.client_failed) {
      // Only a client that could not be set up is retried on the same candidate; a second such
      // failure ends the whole call.
      tried = attempt(candidate, path, token, mirror, options, options.fallback_connect_timeout);
      if (tried.client_failed) return Err("创建 HTTP 客户端失败");
    }
    if (tried.reply) return std::move(*tried.reply);
    last_failure = std::move(tried.failure);
  }
  return Err(fmt::format("网络连接失败（{}），请检查网络后重试", last_failure));
}

}  // namespace quillark
