// Model hub addresses: the hub base from the user's setting, the file addresses on the hub, the public
// mirror, a download line and ModelScope, percent-encoding and the host of an address.
//
// The fixed origins arrive in `HubOrigins`, filled from the build settings by the command adaptor (tests
// give local servers). Repository ids go into addresses unchanged; file paths are always encoded piece
// by piece. Everything here is pure text work: no network, no disk; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/url.h"

namespace quillark {

// The fixed outside origins of the hub code: scheme and host, no trailing "/".
struct HubOrigins {
  std::string hub;             // the hub itself: the default hub base
  std::string hub_short_host;  // the hub's second, shorter host name (a host only)
  std::string mirror;          // the public hub mirror
  std::string modelscope;      // ModelScope
};

// The hub base for the setting `custom_mirror`: trimmed, every trailing "/" removed; empty gives
// `origins.hub`; a text not beginning with "http://" or "https://" (exact, lower case) gets "https://".
std::string hub_base_url(std::string_view custom_mirror, const HubOrigins& origins);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex), "/" included.
std::string percent_encode(std::string_view text);

// `percent_encode` of each "/"-separated piece of `path`; the "/" themselves (also doubled, leading or
// trailing ones) stay.
std::string encode_path_segment(std::string_view path);

// "{base}/{repo}/resolve/main/{path}" on the hub base of `custom_mirror`.
std::string hub_file_url(std::string_view custom_mirror, const HubOrigins& origins, std::string_view repo,
                         std::string_view path);
// "{mirror}/{repo}/resolve/main/{path}".
std::string mirror_file_url(const HubOrigins& origins, std::string_view repo, std::string_view path);
// "{line}/hf/{repo}/resolve/main/{path}".
std::string line_file_url(std::string_view line, std::string_view repo, std::string_view path);
// "{modelscope}/models/{repo}/resolve/master/{path}".
std::string modelscope_file_url(const HubOrigins& origins, std::string_view repo, std::string_view path);

// `url_host` (util/url.h) is the host of an address for these forms too.

}  // namespace quillark
