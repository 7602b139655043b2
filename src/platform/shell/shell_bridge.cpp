// The page bridge of the desktop shell's window (see gtk_shell.h): the page files under the app's
// scheme, the page's messages and their replies, and the events.
//
// No JavaScriptCore object is kept past the message's handling. The value of a page message lives in
// the web engine's shared script context, which the engine drops after some seconds without a page
// message; a reply built later in a kept context would be made in a dropped one, and letting go of
// that context then tears down a script VM beside the engine's new one, which crashes the program.
// So an answer ready while the message is handled is its reply (built in the message's own context);
// any later answer is delivered to the page as data through the bridge's reply entry, by call number,
// after the message was answered {"later": true} at once.
#include "platform/shell/gtk_shell.h"

#include "util/json_reader.h"

namespace quillark {

void GtkShell::emit(std::string_view name, Json payload) {
  bool post = false;
  {
    std::lock_guard lock(events_mu_);
    Json item = Json::array();
    item.push_back(std::string(name));
    item.push_back(std::move(payload));
    events_.push_back(std::move(item));
    post = !flush_posted_;
    flush_posted_ = true;
  }
  if (post) run_on_main([this] { flush_events(); });
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> path = asset_path_for(uri != nullptr ? uri : "");
  Result<std::string> bytes =
      path ? read_asset(self->options_.assets, *path) : Result<std::string>(Err(std::string("not a page address")));
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", bytes.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(*bytes));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  const std::string type(content_type_for(*path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void GtkShell::return_value(WebKitScriptMessageReply* reply, JSCValue* message, const Json& envelope) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), write_json_compact(envelope).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Main thread: the answer of call `call`, handed to the page's `window.__quillarkReply(id, reply)`.
void GtkShell::deliver_reply(std::uint64_t call, const Json& envelope) {
  if (view_ == nullptr) return;
  const std::string text = write_json_compact(envelope);
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "id", "d", static_cast<double>(call));
  g_variant_dict_insert(&dict, "reply", "s", text.c_str());
  GVariant* args = g_variant_dict_end(&dict);
  webkit_web_view_call_async_javascript_function(view_,
                                                 "if (window.__quillarkReply) window.__quillarkReply(id, reply);", -1,
                                                 args, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  const char* shown = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
  Result<BridgeMessage> message = Err(std::string("page message from outside the app's origin"));
  if (shown != nullptr && is_app_uri(shown) && jsc_value_is_string(value)) {
    // With its length: a NUL byte inside the text must reach the reader, not end the message.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    message =
        read_bridge_message(std::string_view(data != nullptr ? data : "", data != nullptr ? size : 0), self->token_);
    if (bytes != nullptr) g_bytes_unref(bytes);
  }
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return TRUE;
  }
  switch (message->kind) {
    case BridgeKind::is_fullscreen:
      return_value(reply, value, Json{{"ok", self->fullscreen_}});
      return TRUE;
    case BridgeKind::set_fullscreen:
      if (message->on) {
        gtk_window_fullscreen(self->window_);
      } else {
        gtk_window_unfullscreen(self->window_);
      }
      return_value(reply, value, Json{{"ok", nullptr}});
      return TRUE;
    case BridgeKind::invoke:
      break;
  }
  // The answer may come from any thread: during the handling it is kept for the reply below, after
  // it it is handed to the main loop and delivered by call number.
  auto answer = std::make_shared<CallAnswer>();
  const std::uint64_t call = message->call;
  Responder responder([self, answer, call](Result<Json> result) {
    Json envelope = Json::object();
    if (result) {
      envelope["ok"] = std::move(*result);
    } else {
      envelope["err"] = std::move(result.error());
    }
    {
      std::lock_guard lock(answer->mu);
      if (answer->handling) {
        answer->early = std::move(envelope);
        return;
      }
    }
    run_on_main([self, call, envelope = std::move(envelope)] { self->deliver_reply(call, envelope); });
  });
  const std::string name = message->command;
  if (!self->dispatch_ || !self->dispatch_(name, std::move(message->args), responder)) {
    responder(Err(command_not_found(name)));
  }
  std::optional<Json> early;
  {
    std::lock_guard lock(answer->mu);
    answer->handling = false;
    early = std::move(answer->early);
  }
  return_value(reply, value, early ? *early : Json{{"later", true}});
  return TRUE;
}

void GtkShell::flush_events() {
  Json batch = Json::array();
  {
    std::lock_guard lock(events_mu_);
    for (auto& e : events_) batch.push_back(std::move(e));
    events_.clear();
    flush_posted_ = false;
  }
  if (view_ == nullptr || batch.empty()) return;
  // The batch travels as an argument (data), never spliced into the script's text.
  const std::string text = write_json_compact(batch);
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "batch", "s", text.c_str());
  GVariant* args = g_variant_dict_end(&dict);
  webkit_web_view_call_async_javascript_function(view_, "if (window.__quillarkEvents) window.__quillarkEvents(batch);",
                                                 -1, args, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quillark
