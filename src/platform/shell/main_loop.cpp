/*
 * Runs a callback directly on the thread that owns the default context, or else moves it to the
 * heap for a one-shot idle source whose destroy notify deletes it.
 */
#include "platform/shell/main_loop.h"

#include <glib.h>

#include <utility>

namespace quillark {

void run_on_main(std::function<void()> fn) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    fn();
    return;
  }
  using Fn = std::function<void()>;
  auto* heap = new Fn(std::move(fn));
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where busy event sources could hold the call back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<Fn*>(data); });
  g_source_attach(source, main);
  g_source_unref(source);
}

}  // namespace quillark
