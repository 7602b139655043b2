/*
 * Installs an image engine from archives picked by hand, taking tag and variant from the main
 * archive's name because no release list is consulted. Both end up in the folder name and in the
 * record. The server's position inside the fresh folder is kept as a relative path, which serves
 * first to put the runtimes beside it and later to name it in its final place.
 */
#include "imagegen/engine/image_engine_import.h"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "engine/extract.h"
#include "engine/install.h"
#include "engine/unpack.h"
#include "util/text.h"

namespace quillark {

namespace fs = std::filesystem;

namespace {

bool names_runtime(std::string_view lower_name) { return lower_name.starts_with("cudart"); }

}  // namespace

std::string lower_file_name(const fs::path& path) {
  if (!path.has_filename()) return {};
  return ascii_lower(lossy_utf8(path.filename().string()));
}

// The first match wins, and each word may stand anywhere in the name. "cpu" is also the answer for
// a name with no known word, such as "my-engine.zip".
std::string image_archive_variant(std::string_view lower_name) {
  if (contains_text(lower_name, "cuda")) return "cuda";
  if (contains_text(lower_name, "vulkan")) return "vulkan";
  if (contains_text(lower_name, "rocm") || contains_text(lower_name, "hip")) return "rocm";
  if (contains_text(lower_name, "macos") || contains_text(lower_name, "darwin")) return "metal";
  return "cpu";
}

std::string image_archive_tag(std::string_view lower_name) {
  while (lower_name.starts_with("sd-")) lower_name.remove_prefix(3);
  // "sd-master-abc-bin-win-cuda-x64.zip" gives "master-abc". Without "-bin" the whole rest is
  // taken, ending included: "sd-foo.zip" gives "foo.zip".
  const std::string_view tag = lower_name.substr(0, lower_name.find("-bin"));
  if (tag.empty() || tag.size() >= 40) return "manual";
  return std::string(tag);
}

Result<ImgEngine> install_image_engine_zip(const std::vector<fs::path>& archives,
                                           const ImageEngineImportOptions& options) {
  std::optional<fs::path> main_archive;
  std::vector<fs::path> runtimes;
  for (const fs::path& archive : archives) {
    if (names_runtime(lower_file_name(archive))) {
      runtimes.push_back(archive);
    } else if (!main_archive) {
      // Only the first archive that is not a runtime is used; later ones are passed over without
      // an error.
      main_archive = archive;
    }
  }
  if (!main_archive) return Err("请选择 stable-diffusion.cpp 的发布包（文件名以 sd- 开头的 zip）");

  const std::string lower = lower_file_name(*main_archive);
  const std::string variant = image_archive_variant(lower);
  const std::string name = fmt::format("{}-{}", image_archive_tag(lower), variant);
  const fs::path folder = options.record.engines_dir;

  Result<FreshFolder> fresh = unpack_fresh({*main_archive}, folder, name, options.limits);
  if (!fresh) return Err(fresh.error());
  std::optional<fs::path> server = find_engine_executable(fresh->path(), kImageServerExecutable);
  if (!server) {
    return Err("这个压缩包里没有 sd-server，请确认下载的是 stable-diffusion.cpp 对应系统的发布包（sd-…-bin-…zip）");
  }
  ensure_executable(*server);
  // Must be computed before `place` moves the folder. For a server at build/bin/sd-server, the
  // runtimes are unpacked into build/bin.
  const fs::path in_fresh = fs::relative(*server, fresh->path());
  for (const fs::path& runtime : runtimes) {
    if (Result<void> ok = fresh->unpack(runtime, in_fresh.parent_path(), options.limits); !ok) return Err(ok.error());
  }
  // The outcome does not matter: the engine is recorded either way.
  if (variant == "cuda" && runtimes.empty())
    (void)check_cuda_runtime(server->parent_path(), options.chat_record, options.assets);

  if (Result<void> moved = fresh->place(); !moved) return Err(moved.error());
  // Names the server under the final folder, since the path in `server` belongs to the fresh one.
  const ImgEngine info{image_archive_tag(lower), variant, lossy_utf8((fresh->target() / in_fresh).string())};
  if (Result<void> written = store_image_engine_info(info, options.record); !written) return Err(written.error());
  return info;
}

}  // namespace quillark
