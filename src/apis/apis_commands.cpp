/*
 * Turns registered commands into provider-store reads and writes, a model listing request, and
 * chat streams that run on the task runtime. A stream is checked and filled by prepare_stream on
 * the calling thread, entered in the shared stream registry under its reqId, and then reports
 * through events, since the command itself has already answered null. Abort and the running task
 * meet in that registry through the cancel flag that start returns.
 */
#include "apis/apis_commands.h"

#include <fmt/format.h>

#include "apis/model_list.h"
#include "apis/providers.h"
#include "apis/relay.h"
#include "app/app_state.h"
#include "commands/dispatch.h"
#include "settings/settings_dirs.h"
#include "util/runtime.h"

namespace quillark {
namespace {

ProviderStoreOptions store_options() { return ProviderStoreOptions{data_dir(), {}}; }

Json providers_json(const std::vector<Provider>& list) {
  Json out = Json::array();
  for (const Provider& p : list) out.push_back(provider_json(p));
  return out;
}

Result<Json> api_stream(CommandContext& call) {
  const std::string& req_id = call.args.get<std::string>("reqId");
  const Json& body = call.args.get<Json>("body");
  // Null is let through because prepare_stream turns it into an empty object; it then assigns
  // members by name, which a text or an array could not take.
  if (!body.is_object() && !body.is_null()) {
    return Err(call.invalid_args("body", "invalid type: " + describe_value(body) + ", expected an object or null"));
  }
  Result<StreamRequest> request =
      prepare_stream(load_providers(store_options()), call.args.get<std::string>("provider"),
                     call.args.get<std::string>("model"), body);
  if (!request) return Err(request.error());

  StreamRegistry& registry = call.state.stream_tasks;
  // Registered before the task is spawned, so an abort that arrives straight after the answer
  // finds the flag. A stream still running under the same reqId is cancelled here.
  CancelFlag flag = registry.start(req_id);
  CommandHost& host = call.host;
  // The task owns its copies of the id and flag and the moved request, but refers to the registry
  // and host, so both must outlive it.
  const bool started = task_runtime().spawn([&registry, &host, req_id, flag, request = std::move(*request)] {
    try {
      stream_chat(request, RelayOptions{}, flag, [&](std::string_view kind, std::string_view text) {
        host.emit(kApiStreamEvent, api_stream_event(req_id, kind, text));
      });
    } catch (...) {
      // Only allocation can throw here; the request then ends without its closing event.
    }
    registry.finish(req_id, flag);
  });
  if (!started) {
    // The task that would have called finish does not exist, so the entry is taken out here.
    registry.finish(req_id, flag);
    return Err("no thread is free to run the request");
  }
  return nullptr;
}

}  // namespace

void attach_apis_commands(CommandRegistry& registry) {
  registry.attach("api_list",
                  [](CommandContext&) -> Result<Json> { return providers_json(load_providers(store_options())); });
  registry.attach("api_save", [](CommandContext& call) -> Result<Json> {
    static const auto reader = list_of(provider_reader());
    const Json value = call.args.get<Json>("list");
    if (std::optional<std::string> key = oversized_text(value, kMaxStoredTextBytes)) {
      return Err(fmt::format("API 设置里的 {} 太长（超过 {} KB），没有保存", *key, kMaxStoredTextBytes / 1024));
    }
    Result<std::vector<Provider>> list = read_json_value(value, reader);
    if (!list) return Err(call.invalid_args("list", list.error()));
    Result<void> saved = save_providers(*list, store_options());
    if (!saved) return Err(saved.error());
    return nullptr;
  });
  registry.attach("api_stream", api_stream);
  registry.attach("api_abort", [](CommandContext& call) -> Result<Json> {
    call.state.stream_tasks.abort(call.args.get<std::string>("reqId"));
    return nullptr;
  });
  registry.attach("api_models", [](CommandContext& call) -> Result<Json> {
    Result<std::vector<std::string>> names =
        list_provider_models(call.args.get<std::string>("baseUrl"), call.args.get<std::string>("key"));
    if (!names) return Err(names.error());
    return Json(*names);
  });
}

}  // namespace quillark
