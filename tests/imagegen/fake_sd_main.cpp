// quillark-fake-sd: a stand-in for sd-server, for what the real engine cannot show on cue: help and
// device texts, exit codes and signals, load-error replies, stalls, bars redrawn with "\r" only.
//
// It reads "fake-sd.json" from its working folder (the engine folder the launcher runs it in) and
// appends one JSON line per call to "calls.log" there: {"argv": [...]} at start, then
// {"method", "path", "body"} for every request (with "user_agent" when the request carried one), written
// before the request is answered. The scenario's keys
// (all optional):
//   "help":           printed on standard output for "--help" (default: every option the launcher
//                     may pass); an argument "--x" the text lacks ends the run like the real engine:
//                     "error: unknown argument: --x" on standard error, exit 1
//   "help_stall_ms":  sleep before answering "--help" (a hanging probe)
//   "devices":        printed for "--list-devices" (default "CPU"); "devices_stall_ms" as above
//   "startup":        steps run in order before the engine answers (default: [{"listen": true}]):
//                       {"out": text} / {"err": text}   written as given (no line end added)
//                       {"sleep_ms": n}                 a pause
//                       {"listen": true}                from now on HTTP answers on --listen-ip:port
//                       {"exit": code}                  ends the process with that code
//                       {"signal": "SEGV"}              raises SEGV, ABRT, BUS, ILL, KILL or TERM
//                     after the last step the engine runs until it is killed
//   "capabilities":   replies of GET /sdcpp/v1/capabilities in turn, the last one repeated:
//                     [{"status": 200, "body": text or JSON}], default one reply naming the model path
//                     {"model": {"path": <the -m or --diffusion-model argument>}}
//   "loras":          the JSON body of GET /sdapi/v1/loras (default [])
// Everything else answers 404.
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_sd_jobs.h"

namespace {

using nlohmann::json;

// Every option the launcher may pass (the models' own options too), as a help text lists them.
constexpr const char* kDefaultHelp =
    "usage: sd-server [options]\n"
    "  -m, --model <path>\n  --listen-ip <ip>\n  --listen-port <port>\n  --model-dir <dir>\n"
    "  --diffusion-model <path>\n  --high-noise-diffusion-model <path>\n  --clip_l <path>\n"
    "  --clip_g <path>\n  --t5xxl <path>\n  --llm <path>\n  --llm_vision <path>\n  --vae <path>\n"
    "  --audio-vae <path>\n  --clip_vision <path>\n  --steps <n>\n  --cfg-scale <f>\n"
    "  --high-noise-cfg-scale <f>\n  --high-noise-steps <n>\n  --high-noise-sampling-method <m>\n"
    "  --sampling-method <m>\n  -W, --width <n>\n  -H, --height <n>\n  --flow-shift <f>\n"
    "  --lora-model-dir <dir>\n  --diffusion-fa\n  --vae-tiling\n  --offload-to-cpu\n  --clip-on-cpu\n"
    "  --backend <spec>   e.g. te=cpu\n  --video-frames <n>\n  --fps <n>\n  --model-args <args>\n  --sigmas <s>\n"
    "  --rng <rng>\n  --list-devices\n  --help\n";

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void sleep_ms(const json& scenario, const char* key) {
  const long ms = scenario.value(key, 0L);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int signal_number(const std::string& name) {
  if (name == "SEGV") return SIGSEGV;
  if (name == "ABRT") return SIGABRT;
  if (name == "BUS") return SIGBUS;
  if (name == "ILL") return SIGILL;
  if (name == "KILL") return SIGKILL;
  return SIGTERM;
}

std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

std::string body_text(const json& body) { return body.is_string() ? body.get<std::string>() : body.dump(); }

// The HTTP side: every request is recorded, then answered from the scenario.
class Engine {
 public:
  Engine(json scenario, std::vector<std::string> args) : scenario_(std::move(scenario)), args_(std::move(args)) {
    // The routes record their requests before they answer; the rest are recorded as they end.
    server_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      if (res.has_header("X-Fake-Sd")) return;
      json entry = {{"method", req.method}, {"path", req.path}, {"body", req.body}};
      if (req.has_header("User-Agent")) entry["user_agent"] = req.get_header_value("User-Agent");
      quillark::testing::record_call(entry);
    });
    server_.Get("/sdcpp/v1/capabilities", [this](const httplib::Request& req, httplib::Response& res) {
      quillark::testing::record_request(req, res);
      json reply = next_capabilities();
      res.status = reply.value("status", 200);
      res.set_content(body_text(reply["body"]), "application/json");
    });
    quillark::testing::add_fake_sd_job_routes(server_);
    server_.Get("/sdapi/v1/loras", [this](const httplib::Request& req, httplib::Response& res) {
      quillark::testing::record_request(req, res);
      res.set_content(scenario_.value("loras", json::array()).dump(), "application/json");
    });
  }

  bool listen() {
    std::string ip = arg_after(args_, "--listen-ip");
    const std::string port = arg_after(args_, "--listen-port");
    if (ip.empty()) ip = "127.0.0.1";
    if (!server_.bind_to_port(ip, port.empty() ? 8080 : std::stoi(port))) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
  }

 private:
  json next_capabilities() {
    std::lock_guard lock(mu_);
    const json list = scenario_.value("capabilities", json::array());
    if (list.empty()) {
      std::string model = arg_after(args_, "--diffusion-model");
      if (model.empty()) model = arg_after(args_, "-m");
      return {{"status", 200}, {"body", {{"model", {{"path", model}}}}}};
    }
    const std::size_t at = capabilities_served_ < list.size() ? capabilities_served_ : list.size() - 1;
    ++capabilities_served_;
    return list[at];
  }

  json scenario_;
  std::vector<std::string> args_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::size_t capabilities_served_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const std::vector<std::string> args(argv + 1, argv + argc);
  quillark::testing::record_call({{"argv", args}, {"pid", static_cast<long>(getpid())}});
  std::ifstream in("fake-sd.json");
  json scenario = in ? json::parse(in, nullptr, false) : json::object();
  if (scenario.is_discarded()) {
    write_all(2, "fake-sd: fake-sd.json is not JSON\n");
    return 3;
  }
  const std::string help = scenario.value("help", std::string(kDefaultHelp));
  if (args.size() == 1 && args[0] == "--help") {
    sleep_ms(scenario, "help_stall_ms");
    write_all(1, help);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--list-devices") {
    sleep_ms(scenario, "devices_stall_ms");
    write_all(1, scenario.value("devices", std::string("CPU\n")));
    return 0;
  }
  for (const std::string& arg : args) {
    if (arg.size() > 2 && arg.starts_with("--") && help.find(arg) == std::string::npos) {
      write_all(2, "error: unknown argument: " + arg + "\n");
      return 1;
    }
  }

  Engine engine(scenario, args);
  const json steps = scenario.value("startup", json::array({{{"listen", true}}}));
  for (const json& step : steps) {
    if (step.contains("out")) write_all(1, step["out"].get<std::string>());
    if (step.contains("err")) write_all(2, step["err"].get<std::string>());
    if (step.contains("sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<long>()));
    if (step.value("listen", false) && !engine.listen()) {
      write_all(2, "fake-sd: cannot listen\n");
      return 2;
    }
    if (step.contains("exit")) std::_Exit(step["exit"].get<int>());
    if (step.contains("signal")) {
      std::signal(signal_number(step["signal"].get<std::string>()), SIG_DFL);
      std::raise(signal_number(step["signal"].get<std::string>()));
    }
  }
  for (;;) pause();
}
