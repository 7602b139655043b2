/*
 * Binds the shared engine record code to the image engine by supplying its options: the folder
 * below the engines folder and the portable root. The overloads without arguments start from the
 * process's own folders; reading, storing and status only forward the options they are given.
 */
#include "imagegen/engine/image_engine_record.h"

#include <system_error>

namespace quillark {

namespace fs = std::filesystem;

namespace {

constexpr const char* kImageEngineFolder = "sd";

}  // namespace

fs::path image_engine_dir(const DataDirs& dirs) {
  fs::path folder = engines_dir(dirs) / kImageEngineFolder;
  std::error_code ec;
  // A filesystem failure lands in `ec` instead of being thrown, and the path is returned even if
  // the folder does not exist.
  fs::create_directories(folder, ec);
  return folder;
}

fs::path image_engine_dir() { return image_engine_dir(process_data_dirs()); }

EngineRecordOptions image_engine_record_options(const DataDirs& dirs) {
  // Building the options touches the disk: even a status query creates the folder.
  EngineRecordOptions options{image_engine_dir(dirs), dirs.portable_root};
  options.object_form_only = true;
  return options;
}

EngineRecordOptions image_engine_record_options() { return image_engine_record_options(process_data_dirs()); }

std::optional<ImgEngine> read_image_engine_info(const EngineRecordOptions& options) {
  return read_engine_info(options);
}

std::optional<ImgEngine> read_image_engine_info() { return read_image_engine_info(image_engine_record_options()); }

std::string write_image_engine_info(const ImgEngine& info) { return engine_info_text(info); }

Result<void> store_image_engine_info(const ImgEngine& info, const EngineRecordOptions& options) {
  return write_engine_info(info, options);
}

Json image_engine_status(const EngineRecordOptions& options) { return engine_status(options); }

}  // namespace quillark
