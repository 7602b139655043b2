// Shared set-up of the transfer tests: a temporary folder, a fault server, short durations and a
// recorder of progress records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "download/files.h"
#include "download/transfer.h"
#include "fault_server.h"
#include "support/temp_dir.h"

namespace quillark::testing {

// Runs real downloads against a local fault server and gathers what can be checked afterwards.
// SetUp shortens the waits to milliseconds and sets up a route with one worker, item() describes a
// file on the server, and run() passes both to download_file with the recorder's sink and the
// cancel flag. A test then compares the recorded progress, the Range headers the server saw and
// the files in the temporary folder.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Thread-safe list of the records a download sent.
class Recorder {
 public:
  // The callback holds `this`, so the recorder must outlive the download that uses the sink.
  ProgressSink sink() {
    return [this](DownloadProgress p) {
      std::lock_guard lock(mu_);
      // The hook sees the record before it is stored. Calling records() or with_status() from it
      // would lock the same non-recursive mutex twice.
      if (on_record) on_record(p);
      records_.push_back(std::move(p));
    };
  }
  std::vector<DownloadProgress> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<DownloadProgress> with_status(const std::string& status) const {
    std::vector<DownloadProgress> out;
    // records() takes the lock only while copying, so the filter works on a snapshot.
    for (auto& r : records()) {
      if (r.status == status) out.push_back(r);
    }
    return out;
  }
  std::function<void(const DownloadProgress&)> on_record;  // runs under the recorder's lock

 private:
  mutable std::mutex mu_;
  std::vector<DownloadProgress> records_;
};

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    using std::chrono::milliseconds;
    timings_.progress_interval = milliseconds(20);
    timings_.sample_interval = milliseconds(50);
    timings_.save_interval = milliseconds(50);
    timings_.slow_grace = milliseconds(300);
    timings_.body_stall = milliseconds(400);
    timings_.min_response_timeout = milliseconds(400);
    timings_.response_timeout_unit = milliseconds(100);
    timings_.connect_timeout = milliseconds(2000);
    timings_.retry_wait = milliseconds(5);
    timings_.busy_wait = milliseconds(5);
    timings_.flush_bytes = 256 * 1024;
    route_.label = "测试线路";
    route_.workers = 1;
  }

  // Without url_path the name serves twice: item("a.bin", 10) asks the server for /a.bin and
  // stores dir_/a.bin.
  DownloadItem item(const std::string& name, std::uint64_t size, const std::string& url_path = "") {
    return DownloadItem{server_.url(url_path.empty() ? "/" + name : url_path), dir_ / name, size, std::nullopt};
  }
  DownloadResult run(const std::vector<DownloadItem>& items) {
    return download_file(recorder_.sink(), "test:id", items, route_, cancel_, timings_);
  }
  // Hashes through a scratch file, removed again so that it does not show up in a listing of dir_.
  // A failed digest gives an empty string.
  std::string file_sha256_of(std::string_view bytes) {
    write_file(dir_ / "digest.tmp", bytes);
    auto digest = file_sha256(dir_ / "digest.tmp");
    std::filesystem::remove(dir_ / "digest.tmp");
    return digest.value_or("");
  }
  // One element per request; a request without a Range header appears as an empty string.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.header("Range").value_or(""));
    return out;
  }

  quillark::testing::TempDir temp_;
  std::filesystem::path dir_;
  FaultServer server_;
  DownloadTimings timings_;
  DownloadRoute route_;
  CancelFlag cancel_ = make_cancel_flag();
  Recorder recorder_;
};

}  // namespace quillark::testing
