// A stand-in for llama-server, for what the real engine cannot do on cue: help variants, failure lines,
// silent exits, stalls, streamed loading and output bursts.
//
// It reads "fake.json" from its working folder (the engine folder the launcher runs it in) and appends
// its arguments as one JSON array line to "calls.log" there. With "--help" it prints the file's
// "help". Otherwise the first entry of "rules" whose "if" argument is present (or that has no "if")
// decides; its "do" is one of:
//   "serve":  print "lines", then answer every request with 200 ("/health" {"status":"ok"}) on --port;
//             a request to "/crash" prints the rule's "crash" lines and exits with "code" (a fault after
//             readiness, on cue)
//   "exit":   print "lines" to standard error, then exit with "code"
//   "signal": raise "signal" without printing anything
//   "hang":   print "lines", then answer 503 (still loading) on --port until killed
//   "read":   read the -m file "times" times through, then answer 503 until killed
//   "burst":  print "count" numbered lines to standard error and exit 0
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream log("calls.log", std::ios::app);
    log << nlohmann::json(args).dump() << "\n";
  }
  std::ifstream in("fake.json");
  const nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
  if (config.is_discarded()) return 3;
  if (args.size() == 1 && args[0] == "--help") {
    std::cout << config.value("help", std::string());
    return 0;
  }
  auto arg_after = [&](const std::string& name) -> std::string {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == name) return args[i + 1];
    }
    return {};
  };
  auto has_arg = [&](const std::string& name) {
    for (const auto& a : args) {
      if (a == name) return true;
    }
    return false;
  };
  nlohmann::json rule;
  for (const auto& r : config["rules"]) {
    if (!r.contains("if") || has_arg(r["if"].get<std::string>())) {
      rule = r;
      break;
    }
  }
  const std::string action = rule.value("do", std::string("exit"));
  auto print_lines = [&](FILE* to) {
    for (const auto& line : rule.value("lines", nlohmann::json::array())) {
      std::fprintf(to, "%s\n", line.get<std::string>().c_str());
    }
    std::fflush(to);
  };
  // Holds its port like a loading engine: every request answers 503.
  auto wait_forever = [&] {
    httplib::Server loading;
    loading.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    const std::string port = arg_after("--port");
    if (!port.empty()) loading.listen("127.0.0.1", std::stoi(port));
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  };
  if (action == "serve") {
    print_lines(stderr);
    httplib::Server server;
    server.Get("/crash", [&rule](const httplib::Request&, httplib::Response&) {
      for (const auto& line : rule.value("crash", nlohmann::json::array())) {
        std::fprintf(stderr, "%s\n", line.get<std::string>().c_str());
      }
      std::fflush(stderr);
      std::_Exit(rule.value("code", 1));
    });
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"status\":\"ok\"}", "application/json");
    });
    server.listen("127.0.0.1", std::stoi(arg_after("--port")));
    return 0;
  }
  if (action == "exit") {
    print_lines(stderr);
    return rule.value("code", 1);
  }
  if (action == "signal") {
    std::signal(rule.value("signal", SIGILL), SIG_DFL);
    std::raise(rule.value("signal", SIGILL));
    return 0;
  }
  if (action == "hang") {
    print_lines(stderr);
    wait_forever();
  }
  if (action == "read") {
    print_lines(stderr);
    const std::string model = arg_after("-m");
    for (int i = 0; i < rule.value("times", 1); ++i) {
      std::ifstream file(model, std::ios::binary);
      std::vector<char> buffer(1 << 16);
      while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
      }
    }
    std::fprintf(stderr, "read done\n");
    std::fflush(stderr);
    wait_forever();
  }
  if (action == "burst") {
    const int count = rule.value("count", 1000);
    for (int i = 1; i <= count; ++i) std::fprintf(stderr, "line %d\n", i);
    return 0;
  }
  return 2;
}
