#include "platform/opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string_view>

namespace quillark {

namespace {

constexpr const char* kRefusedUrl = "只能打开 http、https、mailto 或 tel 链接";
constexpr std::array<const char*, 4> kOpenableSchemes = {"http", "https", "mailto", "tel"};

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

bool openable_url(const std::string& url) {
  // GIO reads the address as a C string: one with a NUL byte would be checked whole but opened cut short.
  if (url.find('\0') != std::string::npos) return false;
  GCharPtr scheme(g_uri_parse_scheme(url.c_str()));
  if (!scheme) return false;
  bool known = false;
  for (const char* allowed : kOpenableSchemes) known = known || g_ascii_strcasecmp(scheme.get(), allowed) == 0;
  return known && g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr);
}

Result<void> launch_uri(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "";
  g_clear_error(&error);
  return Err(text);
}

bool ends_with_desktop(const std::string& name) {
  constexpr std::string_view kDesktop = ".desktop";
  if (name.size() < kDesktop.size()) return false;
  for (size_t i = 0; i < kDesktop.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name[name.size() - kDesktop.size() + i])));
    if (c != kDesktop[i]) return false;
  }
  return true;
}

// A file the default handler would start rather than show: a regular file with an execute bit (a
// program or a script), or a launcher entry; the name of a link and of its target both count.
bool would_start(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  return ends_with_desktop(std::filesystem::path(path).filename().string()) ||
         (!ec && ends_with_desktop(real.filename().string()));
}

Result<void> launch_path(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GCharPtr uri(g_file_get_uri(file));
  g_object_unref(file);
  return launch_uri(uri.get());
}

}  // namespace

Result<void> open_url(const std::string& url) {
  if (!openable_url(url)) return Err(kRefusedUrl);
  return launch_uri(url.c_str());
}

Result<void> open_path(const std::string& path) {
  if (would_start(path)) {
    std::filesystem::path folder = std::filesystem::absolute(std::filesystem::path(path)).parent_path();
    return launch_path(folder.string());
  }
  return launch_path(path);
}

}  // namespace quillark
