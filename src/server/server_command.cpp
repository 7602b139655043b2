/*
 * Builds the engine's argument list, then renders such a list as text for display. The process is
 * started from the list itself, so the quoting here never affects what the engine receives.
 */
#include "server/server_command.h"

namespace quillark {
namespace {

std::string quoted(const std::string& arg) { return arg.find(' ') == std::string::npos ? arg : "\"" + arg + "\""; }

}  // namespace

std::vector<std::string> server_argument_list(const std::string& model_path,
                                              const std::optional<std::string>& projector,
                                              const std::vector<std::string>& merged, bool lan_access,
                                              std::uint16_t port, const std::string& api_key_file) {
  std::vector<std::string> args = {"-m", model_path};
  if (projector) args.insert(args.end(), {"--mmproj", *projector});
  // The merged options are copied in order, between the model files and the address options.
  args.insert(args.end(), merged.begin(), merged.end());
  args.insert(args.end(), {"--host", lan_access ? "0.0.0.0" : "127.0.0.1", "--port", std::to_string(port)});
  if (!api_key_file.empty()) args.insert(args.end(), {"--api-key-file", api_key_file});
  return args;
}

std::string server_command_text(const std::vector<std::string>& args) {
  std::string out = "llama-server";
  // For example, "-m" and "/my models/a.gguf" become: llama-server -m "/my models/a.gguf".
  for (const std::string& arg : args) out += " " + quoted(arg);
  return out;
}

}  // namespace quillark
