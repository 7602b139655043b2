// The model download commands: `download_model` and `fetch_mmproj`, asynchronous, over the shared state.
//
// See model_download.h for what a download job does. Both block their thread (the dispatcher runs them
// in a task) and take a lock of AppState only for one lookup or change.
#pragma once

#include <filesystem>
#include <string>

#include "model_download/model_download.h"
#include "util/result.h"

namespace quillark {

class CommandHost;
class CommandRegistry;
struct AppState;

// The main model file's path, or an error text ("已取消" for a cancel).
Result<std::string> download_model_files(AppState& state, CommandHost& host, const std::string& repo,
                                         const std::string& quant, bool vision, const ModelDownloadOptions& options);

// The projector's path that matches the model at `path`, or an error text.
Result<std::string> fetch_mmproj(AppState& state, CommandHost& host, const std::filesystem::path& path,
                                 const ModelDownloadOptions& options);

void attach_model_download_commands(CommandRegistry& registry, ModelDownloadOptions options);

}  // namespace quillark
