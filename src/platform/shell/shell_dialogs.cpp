// The native file dialogs of the desktop shell's window (see gtk_shell.h).
#include "platform/shell/gtk_shell.h"

#include "util/json_reader.h"

namespace quillark {

// An empty list from `ask` means the user chose nothing, so it becomes a success holding nullopt;
// an error stays an error. Taking only the front suffices because the request has multiple
// selection off.
Result<std::optional<ChosenLocation>> GtkShell::pick_folder(const std::string& title) {
  auto chosen = ask({title, {}, false}, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {});
  if (!chosen) return Err(std::move(chosen.error()));
  if (chosen->empty()) return std::nullopt;
  return std::move(chosen->front());
}

// Only asks where to save and writes nothing itself. `default_name` is the name first offered, and
// a cancelled dialog gives nullopt as in `pick_folder`.
Result<std::optional<ChosenLocation>> GtkShell::save_file(const std::string& title, const std::string& default_name) {
  auto chosen = ask({title, {}, false}, GTK_FILE_CHOOSER_ACTION_SAVE, default_name);
  if (!chosen) return Err(std::move(chosen.error()));
  if (chosen->empty()) return std::nullopt;
  return std::move(chosen->front());
}

// Passes the list on as it is, so callers must read an empty vector as a cancelled dialog, not as
// a failure.
Result<std::vector<ChosenLocation>> GtkShell::open_files(const OpenFilesRequest& request) {
  return ask(request, GTK_FILE_CHOOSER_ACTION_OPEN, {});
}

Result<std::vector<ChosenLocation>> GtkShell::ask(OpenFilesRequest request, GtkFileChooserAction action,
                                                  std::string default_name) {
  // The wait below ends only when the main loop has run the dialog's response handler. Waiting on
  // the thread that runs that loop would block it forever, so such a call gets an error instead.
  if (g_main_context_is_owner(g_main_context_default())) {
    return Err(std::string("a file dialog was asked for on the main thread"));
  }
  // Shared because the waiting thread, the posted task and the later callbacks each need the call,
  // and they finish at different times. The future is taken before posting, while no other thread
  // can reach the promise.
  auto call = std::make_shared<DialogCall>();
  call->request = std::move(request);
  call->action = action;
  call->default_name = std::move(default_name);
  auto answer = call->answer.get_future();
  run_on_main([this, call] { translate_then_show(call); });
  // Waits without a time limit, so every path after the posting must end in `answer` being set.
  return answer.get();
}

// The dialog's title and filter names are the native side's Simplified Chinese texts; the page
// knows the interface language and has the dictionary, so its own `tr` turns them into that
// language first (the texts travel as JSON data). Without a page translation (none loaded, an error)
// the texts stay as they are.
void GtkShell::translate_then_show(const std::shared_ptr<DialogCall>& call) {
  if (view_ == nullptr) {
    show_dialog(call);
    return;
  }
  // The title goes first and the filter names follow in order; `apply_translation` relies on these
  // positions.
  Json texts = Json::array();
  texts.push_back(call->request.title);
  for (const FileFilter& f : call->request.filters) texts.push_back(f.name);
  const std::string text = write_json_compact(texts);
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "texts", "s", text.c_str());
  // The C callback takes one raw pointer, so a heap pair keeps the call alive until the page
  // answers; the callback's unique_ptr then frees it.
  auto* held = new std::pair<GtkShell*, std::shared_ptr<DialogCall>>(this, call);
  webkit_web_view_call_async_javascript_function(
      view_,
      "const list = JSON.parse(texts);"
      "return JSON.stringify(typeof tr === 'function' ? list.map((t) => tr(t)) : list);",
      -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::pair<GtkShell*, std::shared_ptr<DialogCall>>> taken(
            static_cast<std::pair<GtkShell*, std::shared_ptr<DialogCall>>*>(data));
        auto& [self, c] = *taken;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) {
          if (jsc_value_is_string(value)) {
            gchar* json = jsc_value_to_string(value);
            apply_translation(*c, json != nullptr ? json : "");
            g_free(json);
          }
          g_object_unref(value);
        }
        // Reached after a failed script or an unusable result too; otherwise the thread in `ask`
        // would never wake.
        self->show_dialog(c);
      },
      held);
}

// Takes the translated title and filter names from the page's JSON list, where it has them all.
void GtkShell::apply_translation(DialogCall& call, std::string_view json) {
  auto parsed = parse_json(json);
  // With two filters the list must hold exactly three entries: the title and two names.
  if (!parsed || !parsed->is_array() || parsed->size() != 1 + call.request.filters.size()) return;
  // Checks every entry before changing any, so the dialog never shows a mix of translated and
  // untranslated texts.
  for (const Json& t : *parsed) {
    if (!t.is_string()) return;
  }
  call.request.title = (*parsed)[0].get<std::string>();
  for (std::size_t i = 0; i < call.request.filters.size(); ++i) {
    call.request.filters[i].name = (*parsed)[i + 1].get<std::string>();
  }
}

void GtkShell::show_dialog(const std::shared_ptr<DialogCall>& call) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(call->request.title.c_str(), window_, call->action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  if (call->action == GTK_FILE_CHOOSER_ACTION_SAVE && !call->default_name.empty()) {
    gtk_file_chooser_set_current_name(fc, call->default_name.c_str());
  }
  gtk_file_chooser_set_select_multiple(fc, call->request.multiple ? TRUE : FALSE);
  for (const FileFilter& f : call->request.filters) {
    // A new filter has a floating reference, which the chooser takes over when it is added, so it
    // isn't released here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
  call->chooser = chooser;
  // The signal closure owns this copy and deletes it when the closure is destroyed, keeping the
  // call alive while the dialog is open.
  auto* held = new std::shared_ptr<DialogCall>(call);
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto& c = *static_cast<std::shared_ptr<DialogCall>*>(data);
        std::vector<ChosenLocation> chosen;
        // Any other response, such as cancel or closing the dialog, leaves the list empty.
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
          for (GSList* it = files; it != nullptr; it = it->next) {
            GFile* file = G_FILE(it->data);
            ChosenLocation location;
            gchar* uri = g_file_get_uri(file);
            location.uri = uri != nullptr ? uri : "";
            g_free(uri);
            // A location without a local path gives null here, so it is returned with its URI
            // alone.
            if (gchar* path = g_file_get_path(file)) {
              location.path = std::string(path);
              g_free(path);
            }
            chosen.push_back(std::move(location));
          }
          g_slist_free_full(files, g_object_unref);
        }
        // Wakes the thread waiting in `ask`. The unref then drops the reference from the dialog's
        // creation, which can free the closure's data, so `c` must not be used after it.
        c->answer.set_value(std::move(chosen));
        g_object_unref(dialog);
      }),
      held, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogCall>*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace quillark
