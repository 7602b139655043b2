// Build settings: the addresses of the maker's online services that this build talks to.
//
// They stay under the reserved ".invalid" domain until the build is configured with real servers, so an
// unconfigured build contacts nobody: a request to such a name fails at once in name resolution.
// Every caller takes the address through an options struct, so tests replace it with a local server.
#pragma once

#include <array>
#include <string_view>

namespace quillark {

// The base addresses of the online model catalog, in the order they are tried; "/catalog.json" is
// appended to each.
inline constexpr std::array<std::string_view, 1> kCatalogServiceBases = {"https://catalog.quillark.invalid"};

}  // namespace quillark

namespace quillark {

// The model hub's fixed origins: the hub itself (the default hub base), its second, shorter host name
// (a host only, for pasted addresses), the public hub mirror and ModelScope. Public services, not the
// maker's; the hub code takes them through its options, so tests give local servers.
inline constexpr std::string_view kHubOrigin = "https://huggingface.co";
inline constexpr std::string_view kHubShortHost = "hf.co";
inline constexpr std::string_view kHubMirrorOrigin = "https://hf-mirror.com";
inline constexpr std::string_view kModelScopeOrigin = "https://www.modelscope.cn";

// The GitHub REST API, whose "/zen" the connectivity check asks.
inline constexpr std::string_view kGithubApiOrigin = "https://api.github.com";

}  // namespace quillark

namespace quillark {

// GitHub's API and web site, where the engines' releases are listed and served. Public services; the
// engine code takes them through its options, so tests give local servers.
inline constexpr std::string_view kGitHubApiOrigin = "https://api.github.com";
inline constexpr std::string_view kGitHubWebOrigin = "https://github.com";

}  // namespace quillark

#ifndef QUILLARK_UPDATE_PUBLIC_KEY
#define QUILLARK_UPDATE_PUBLIC_KEY ""
#endif

namespace quillark {

// The maker's Ed25519 public key (64 hex digits) that every program update must be signed with. It has
// no default: a build configured without it (cmake -DQUILLARK_UPDATE_PUBLIC_KEY=<hex>) refuses every
// update, so an unconfigured build never runs a downloaded installer.
inline constexpr std::string_view kUpdatePublicKey = QUILLARK_UPDATE_PUBLIC_KEY;

}  // namespace quillark
