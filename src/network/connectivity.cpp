/*
 * Tells whether the hub, the GitHub API and the mirror can be reached. `check_connectivity` starts
 * one `probe_url` task per address, and each task writes its own flag of a single local
 * `NetStatus`, which goes back to the caller once `run_all` is done. The remaining functions are
 * plain helpers over settings and status and send nothing.
 */
#include "network/connectivity.h"

#include <functional>
#include <vector>

#include "util/http.h"
#include "util/runtime.h"

namespace quillark {

bool hub_mirror_enabled(const Settings& settings) { return settings.hf_mirror != "off"; }

bool connectivity_inputs_changed(const Settings& before, const Settings& after) {
  return before.custom_mirror != after.custom_mirror || before.hf_token != after.hf_token ||
         before.hf_mirror != after.hf_mirror || before.accel_lines != after.accel_lines ||
         before.accel_nodes != after.accel_nodes;
}

Json write_net_status(const NetStatus& status) {
  Json out = Json::object();
  out["hf_ok"] = status.hf_ok;
  out["gh_ok"] = status.gh_ok;
  out["mirror_ok"] = status.mirror_ok;
  out["checked"] = status.checked;
  return out;
}

bool probe_url(const std::string& url, const ReachProbeOptions& options) {
  HttpClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  client_options.total_timeout = options.total_timeout;
  client_options.follow_redirects = true;
  client_options.max_redirects = 10;
  const HttpClient client(client_options);
  HttpRequest request;
  request.url = url;
  long status = 0;
  // The head decides; the body is never read (the sink refuses it as soon as the head is in).
  HttpBodySink sink;
  sink.on_head = [&](const HttpResponse& head) {
    status = head.status;
    return false;
  };
  const auto result = client.stream(request, sink);
  // Refusing the body makes the stream end with `WriteAborted`, so that error is the expected end
  // and `status` already holds the head's code. Other errors, such as a time-out, count as
  // unreachable.
  if (!result && result.error().kind != HttpErrorKind::WriteAborted) return false;
  if (result) status = result->status;
  return status >= 200 && status <= 399;
}

NetStatus check_connectivity(const ConnectivityProbes& probes, const ReachProbeOptions& options) {
  NetStatus status;
  status.checked = true;
  status.mirror_ok = true;
  std::vector<std::function<void()>> tasks;
  tasks.emplace_back([&] { status.hf_ok = probe_url(probes.hub, options); });
  tasks.emplace_back([&] { status.gh_ok = probe_url(probes.github, options); });
  if (probes.mirror) tasks.emplace_back([&] { status.mirror_ok = probe_url(*probes.mirror, options); });
  // The tasks hold references to `status`, `probes` and `options`, so all of them must have ended
  // before this function returns. They write different members, which is why no lock is needed.
  run_all(std::move(tasks));
  return status;
}

}  // namespace quillark
