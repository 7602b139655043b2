// The routes of a hub download, in the order they are tried: the hub ("官方源"), ModelScope ("加速服务
// 2"), the public hub mirror ("加速服务") and every download line ("高速下载 · {name}", the preferred
// one possibly pinned to its chosen server), chosen by the connectivity status and the settings.
//
// `build_routes` is pure but for the ModelScope probe, which it asks through `modelscope_usable` only
// when that route is a candidate. A hub base the user configured (`custom_mirror`) is always a route,
// last when the connectivity status found the hub down. Each hub route keeps its own copy of the hub
// base setting. The hub token travels only on the hub routes, and only when the hub base is https.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "download/records.h"
#include "hf/hub_urls.h"
#include "network/lines.h"
#include "network/net_status.h"
#include "settings/settings.h"

namespace quillark {

inline constexpr const char* kHubRouteLabel = "官方源";
inline constexpr const char* kMirrorRouteLabel = "加速服务";
inline constexpr const char* kModelScopeRouteLabel = "加速服务 2";
inline constexpr std::string_view kLineRoutePrefix = "高速下载";
inline constexpr double kRouteMinSpeed = 1048576.0;  // bytes per second on the hub and the mirrors

// Workers and response time-out (seconds) for a route label: the download lines 6, the two mirrors 4,
// the hub 8; 45 s each.
void set_route_limits(DownloadRoute& route);

// True for the two mirror labels, whose refusals and local failures move on to the next route.
bool is_mirror_route(std::string_view label);

// The routes in order (see the file comment); `lines` as `download_lines` gives them.
std::vector<DownloadRoute> build_routes(const Settings& settings, const NetStatus& status,
                                        const std::vector<DownloadLine>& lines, const HubOrigins& origins,
                                        const std::function<bool()>& modelscope_usable);

}  // namespace quillark
