// Files dragged over and dropped on the desktop shell's window (see gtk_shell.h).
#include "platform/shell/gtk_shell.h"

#include "util/text.h"

namespace quillark {

namespace {

// The local paths of a dropped URI list; entries that name no local file are left out.
std::vector<std::string> uri_list_paths(const gchar* const* uris) {
  // A null list gives an empty vector, which is what a drop whose data holds no URIs comes to.
  std::vector<std::string> paths;
  for (; uris != nullptr && *uris != nullptr; ++uris) {
    // g_filename_from_uri returns null for anything but a well-formed file: URI, and otherwise a
    // newly allocated string, which is freed once the vector holds its own copy.
    if (gchar* path = g_filename_from_uri(*uris, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  return paths;
}

}  // namespace

// The four drag handlers below ask this first and step aside on false, which leaves other drags to
// the web view's own handling.
bool GtkShell::is_file_drag(GtkWidget* widget, GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // a drag inside the page
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    // gdk_atom_name allocates its result, so the comparison is stored before the name is freed.
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    const bool uris = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (uris) return true;
  }
  (void)widget;
  return false;
}

// File names on Linux are arbitrary bytes while JSON strings must be UTF-8, hence the lossy
// conversion of the paths.
Json GtkShell::drag_payload(const std::vector<std::string>& paths, int x, int y) {
  Json payload = Json::object();
  payload["paths"] = Json::array();
  for (const auto& p : paths) payload["paths"].push_back(lossy_utf8(p));
  payload["position"] = Json{{"x", x}, {"y", y}};
  return payload;
}

gboolean GtkShell::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                  gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  if (!is_file_drag(widget, context)) return FALSE;
  // Stopping the emission keeps handlers further down, such as the web view's own, from also
  // answering this drag.
  g_signal_stop_emission_by_name(widget, "drag-motion");
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  self->drag_x_ = x;
  self->drag_y_ = y;
  // A motion event carries no data, so the first one requests the URI list and drag_asked_ holds
  // back repeats. Motions before the answer emit nothing; on_drag_data sends the first "drag-over"
  // itself.
  if (!self->drag_known_ && !self->drag_asked_) {
    self->drag_asked_ = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (self->drag_known_) {
    self->emit("drag-over", drag_payload(self->drag_paths_, x, y));
  }
  return TRUE;
}

void GtkShell::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  if (!is_file_drag(widget, context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave before every drop too; the page then sees "drag-leave" followed by "drop".
  if (!self->dropping_) self->emit("drag-leave", nullptr);
  // The stored paths belong to one drag, so the next one has to request its own.
  self->drag_known_ = self->drag_asked_ = false;
  self->drag_paths_.clear();
}

gboolean GtkShell::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  if (!is_file_drag(widget, context)) return FALSE;
  g_signal_stop_emission_by_name(widget, "drag-drop");
  // Must be set before the request below: on_drag_data tells a drop from a hover by this flag
  // alone.
  self->dropping_ = true;
  self->drag_x_ = x;
  self->drag_y_ = y;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkShell::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint,
                            guint time, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  if (!is_file_drag(widget, context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gchar** uris = gtk_selection_data_get_uris(data);
  std::vector<std::string> paths = uri_list_paths(uris);
  g_strfreev(uris);
  if (self->dropping_) {
    self->dropping_ = false;
    self->emit("drop", drag_payload(paths, self->drag_x_, self->drag_y_));
    // Ends the drag for its source: TRUE reports success, and FALSE says the originals are not to
    // be deleted, as this is a copy.
    gtk_drag_finish(context, TRUE, FALSE, time);
    self->drag_known_ = self->drag_asked_ = false;
    self->drag_paths_.clear();
    return;
  }
  self->drag_paths_ = std::move(paths);
  self->drag_known_ = true;
  self->emit("drag-over", drag_payload(self->drag_paths_, x, y));
}

}  // namespace quillark
