// Program update: downloading the maker's installer and starting it.
//
// `download_update` fetches the installer and its detached signature (the address plus ".sig") in one
// download under the id "update" into the private update folder (update/update_folder.h), then checks
// the signature; a file that fails is deleted. `start_installer` opens the installer once, checks the
// signature on the bytes of that open file, makes it executable and starts that same file, detached
// (platform/process.h `start_detached`), with no arguments in Quillark's working folder. Only a
// regular file directly inside the update folder is started. Ending the program afterwards is the
// caller's part.
//
// `download_update` blocks its thread for the whole download (run it as a task); `start_installer`
// blocks while it reads the file. Neither throws. Errors are the user's texts below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "download/progress.h"
#include "download/records.h"
#include "util/result.h"

namespace quillark {

inline constexpr const char* kUpdateDownloadId = "update";
inline constexpr const char* kBadUpdateUrl = "更新地址不对";
inline constexpr const char* kUpdateAlreadyRunning = "下载新版本失败：已经在下载了";
inline constexpr const char* kUpdateSignatureRefused = "下载新版本失败：安装包签名校验失败，已删除";
inline constexpr const char* kInstallerMissing = "安装包不见了，请重新下载";

struct UpdateOptions {
  std::filesystem::path folder;  // empty: default_update_folder()
  std::string public_key;        // the maker's key, hex; empty refuses every installer
  DownloadTimings timings;
  std::uint64_t response_timeout = 45;  // seconds for a response head
};

// The update's route: label "更新", no minimum speed, one stream, the response time-out of `options`.
DownloadRoute update_route(const UpdateOptions& options);

// The full path of the downloaded, signature-checked installer. Errors: kBadUpdateUrl;
// "下载新版本失败：{}" with "已取消", the download's message or the folder's reason; kUpdateSignatureRefused
// when the signature is missing, malformed or does not match (both files are then deleted).
Result<std::string> download_update(const std::string& url, const UpdateOptions& options, const ProgressSink& progress,
                                    const CancelFlag& cancel);

// Starts the installer at `path`. Errors: kInstallerMissing when nothing is there; otherwise
// "启动安装程序失败：{}" with the reason (outside the update folder, not a regular file, signature,
// start failure).
Result<void> start_installer(const std::string& path, const UpdateOptions& options);

}  // namespace quillark
