// Engine probes: running the installed engine to learn what it is and what it sees.
//
// `list_engine_devices` runs the server with "--list-devices", keeps its cleaned-up output, parses the
// device lines, replaces the process's engine device list (devices.h) and answers the `EngineCheck`
// the page gets from `engine_check`. `engine_version_tag` runs "--version" and reads the build number;
// `probe_engine_cuda` tells whether the device listing mentions CUDA (the image engine's installer).
// Every run goes through the engine-run options (working folder and library path = the engine's
// folder, standard input the null device) and has a time limit: a run that does not end in time is
// killed and counts as a run that printed nothing. Blocking; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/devices.h"
#include "engine/engine_record.h"
#include "util/json.h"

namespace quillark {

struct EngineCheck {
  std::vector<std::string> bad_arch;
  std::string devices;
  bool gpu_ok = false;
  bool unknown = true;
  std::vector<EngineGpu> gpus;
};

// {bad_arch, devices, gpu_ok, unknown, gpus} in this order.
Json engine_check_json(const EngineCheck& check);

struct EngineProbeOptions {
  std::chrono::milliseconds list_devices_limit{20000};
  std::chrono::milliseconds version_limit{20000};
  std::chrono::milliseconds cuda_probe_limit{60000};
};

// One listing line as a device: "CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB, 23040 MiB free)".
std::optional<EngineGpu> parse_device_line(std::string_view line);

// The check of a listing's raw output (standard output then standard error): the clean-up, the parse
// and the flags. Pure.
EngineCheck read_device_listing(std::string_view output, std::vector<std::string> bad_arch);

// Runs the engine of `info` with "--list-devices" and fills the engine device list.
EngineCheck list_engine_devices(const EngineInfo& info, const EngineProbeOptions& options = {});

// The tag of a "--version" text: "b" and the number after "(build ", else the digits right after
// "version:", else "local".
std::string version_tag(std::string_view text);
// Runs `server_path --version`; "local" when it cannot start or does not end in time.
std::string engine_version_tag(const std::string& server_path, const EngineProbeOptions& options = {});

// Whether `server_path --list-devices` mentions "cuda" (any case); false when it cannot start or hangs.
bool probe_engine_cuda(const std::string& server_path, const EngineProbeOptions& options = {});

}  // namespace quillark
