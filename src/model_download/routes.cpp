#include "model_download/routes.h"

#include <string>

#include <fmt/format.h>

#include "network/connectivity.h"
#include "network/latency.h"
#include "util/text.h"

namespace quillark {

namespace {

// The hub header list: the trimmed token as a bearer, only towards an https hub base (an http custom
// mirror would receive it in clear).
std::vector<std::pair<std::string, std::string>> hub_headers(const Settings& settings, const HubOrigins& origins) {
  const std::string token(trim(settings.hf_token));
  if (token.empty() || !hub_base_url(settings.custom_mirror, origins).starts_with("https://")) return {};
  return {{"Authorization", "Bearer " + token}};
}

DownloadRoute hub_route(const Settings& settings, const HubOrigins& origins, std::optional<double> min_speed) {
  DownloadRoute route;
  route.label = kHubRouteLabel;
  route.min_speed = min_speed;
  route.headers = hub_headers(settings, origins);
  // The route's own copy of the setting, so a later change of the settings does not move it.
  route.url_builder = [custom_mirror = clone_settings(settings).custom_mirror, origins](const std::string& repo,
                                                                                        const std::string& file) {
    return hub_file_url(custom_mirror, origins, repo, file);
  };
  return route;
}

DownloadRoute line_route(const DownloadLine& line, std::optional<RoutePin> pin) {
  DownloadRoute route;
  route.label = pin ? fmt::format("{} · {} · 指定服务器", kLineRoutePrefix, line.name)
                    : fmt::format("{} · {}", kLineRoutePrefix, line.name);
  route.url_builder = [url = line.url](const std::string& repo, const std::string& file) {
    return line_file_url(url, repo, file);
  };
  route.pin = std::move(pin);
  return route;
}

}  // namespace

void set_route_limits(DownloadRoute& route) {
  if (route.label.starts_with(kLineRoutePrefix)) {
    route.workers = 6;
  } else if (is_mirror_route(route.label)) {
    route.workers = 4;
  } else {
    route.workers = 8;
  }
  route.response_timeout = 45;
}

bool is_mirror_route(std::string_view label) { return label == kMirrorRouteLabel || label == kModelScopeRouteLabel; }

std::vector<DownloadRoute> build_routes(const Settings& settings, const NetStatus& status,
                                        const std::vector<DownloadLine>& lines, const HubOrigins& origins,
                                        const std::function<bool()>& modelscope_usable) {
  std::vector<DownloadRoute> routes;
  const bool hub_first = status.checked && status.hf_ok;
  if (hub_first) routes.push_back(hub_route(settings, origins, kRouteMinSpeed));

  const bool public_mirrors = hub_mirror_enabled(settings) && is_blank(settings.custom_mirror);
  if (public_mirrors && !hub_first && modelscope_usable()) {
    DownloadRoute route;
    route.label = kModelScopeRouteLabel;
    route.min_speed = kRouteMinSpeed;
    route.url_builder = [origins](const std::string& repo, const std::string& file) {
      return modelscope_file_url(origins, repo, file);
    };
    routes.push_back(std::move(route));
  }
  if (public_mirrors && (!status.checked || (!status.hf_ok && status.mirror_ok))) {
    DownloadRoute route;
    route.label = kMirrorRouteLabel;
    route.min_speed = kRouteMinSpeed;
    route.url_builder = [origins](const std::string& repo, const std::string& file) {
      return mirror_file_url(origins, repo, file);
    };
    routes.push_back(std::move(route));
  }

  // The preferred line, pinned to its chosen server when that is a whole IPv4 or IPv6 address; the same
  // line follows unpinned after the last line, so a dead server cannot block it.
  const std::optional<IpAddress> pinned = IpAddress::parse(settings.preferred_ip);
  std::optional<DownloadLine> unpinned_again;
  for (const DownloadLine& line : lines) {
    const bool preferred = !settings.preferred_line.empty() && line.url == settings.preferred_line;
    const auto host = url_host(line.url);
    if (preferred && pinned && host) {
      routes.push_back(line_route(line, RoutePin{*host, settings.preferred_ip}));
      unpinned_again = line;
    } else {
      routes.push_back(line_route(line, std::nullopt));
    }
  }
  if (unpinned_again) routes.push_back(line_route(*unpinned_again, std::nullopt));

  // A hub base the user configured is always tried, last, whatever the last check said: the check may
  // have run before the base was set, and nothing else reaches it.
  const bool own_base = !is_blank(settings.custom_mirror);
  if ((status.hf_ok || own_base) && !hub_first) routes.push_back(hub_route(settings, origins, std::nullopt));
  return routes;
}

}  // namespace quillark
