// quillark-input-recorder: a small real X client for the computer tests. It covers the screen with a
// pattern whose every pixel tells its own root position (red = x mod 256, green = y mod 256, blue =
// x / 256 in the high and y / 256 in the low four bits) and prints, one JSON line each on standard
// output, what reaches it:
//   {"ev":"focus"}                                      the window got the keyboard focus
//   {"ev":"painted"}                                    a paint has reached the X server
//   {"ev":"press","button":1,"x":..,"y":..,"count":1}   a button press (count 2 for GTK's double click)
//   {"ev":"scroll","dir":"down","x":..,"y":..}
//   {"ev":"key","name":"a","state":"ctrl"}              a key press: keysym name and modifiers held
//   {"ev":"text","text":".."}                           its text field changed
//   {"ev":"cleared"}                                    the line "clear" was done
// A button press also paints a 40 × 40 red square centred on the click. The line "clear" on standard
// input empties the text field. Arguments: [width height [popup]]: the window's size (default: the first
// monitor's), and "popup" for a window no window manager places (it gets no keyboard focus then).
// Test builds only.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Recorder {
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  GtkWidget* entry = nullptr;
  std::vector<std::pair<int, int>> marks;  // root positions of clicks
  cairo_surface_t* pattern = nullptr;      // made once per place and size
  int pattern_x = 0, pattern_y = 0;
};

std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void emit(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string modifiers(guint state) {
  std::string out;
  auto add = [&](guint mask, const char* name) {
    if ((state & mask) == 0) return;
    if (!out.empty()) out += "+";
    out += name;
  };
  add(GDK_CONTROL_MASK, "ctrl");
  add(GDK_SHIFT_MASK, "shift");
  add(GDK_MOD1_MASK, "alt");
  add(GDK_SUPER_MASK | GDK_MOD4_MASK, "super");
  add(GDK_LOCK_MASK, "lock");
  return out;
}

// The pattern for a drawing area at root (ox, oy) of w × h, made again only when that changes.
cairo_surface_t* pattern_for(Recorder& r, int ox, int oy, int w, int h) {
  if (r.pattern != nullptr && r.pattern_x == ox && r.pattern_y == oy && cairo_image_surface_get_width(r.pattern) == w &&
      cairo_image_surface_get_height(r.pattern) == h) {
    return r.pattern;
  }
  if (r.pattern != nullptr) cairo_surface_destroy(r.pattern);
  r.pattern = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  r.pattern_x = ox;
  r.pattern_y = oy;
  unsigned char* px = cairo_image_surface_get_data(r.pattern);
  const int stride = cairo_image_surface_get_stride(r.pattern);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<guint32*>(px + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      const guint32 rx = static_cast<guint32>(x + ox), ry = static_cast<guint32>(y + oy);
      const guint32 blue = ((rx >> 8) & 15) << 4 | ((ry >> 8) & 15);
      row[x] = (rx & 0xFF) << 16 | (ry & 0xFF) << 8 | blue;
    }
  }
  cairo_surface_mark_dirty(r.pattern);
  return r.pattern;
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* r = static_cast<Recorder*>(data);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &ox, &oy);
  const int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  cairo_set_source_surface(cr, pattern_for(*r, ox, oy, w, h), 0, 0);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 1, 0, 0);
  for (auto [mx, my] : r->marks) cairo_rectangle(cr, mx - ox - 20, my - oy - 20, 40, 40);
  cairo_fill(cr);
  // Once the frame has gone out (after this handler), tell the test that the screen shows it.
  g_idle_add(
      +[](gpointer w) -> gboolean {
        gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(w)));
        emit("{\"ev\":\"painted\"}");
        return G_SOURCE_REMOVE;
      },
      widget);
  return TRUE;
}

gboolean on_press(GtkWidget* widget, GdkEventButton* e, gpointer data) {
  auto* r = static_cast<Recorder*>(data);
  const int count = e->type == GDK_2BUTTON_PRESS ? 2 : e->type == GDK_3BUTTON_PRESS ? 3 : 1;
  const int x = static_cast<int>(e->x_root), y = static_cast<int>(e->y_root);
  emit("{\"ev\":\"press\",\"button\":" + std::to_string(e->button) + ",\"x\":" + std::to_string(x) +
       ",\"y\":" + std::to_string(y) + ",\"count\":" + std::to_string(count) + "}");
  if (count == 1) {
    r->marks.emplace_back(x, y);
    gtk_widget_queue_draw(widget);
  }
  return TRUE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* e, gpointer) {
  const char* dir = e->direction == GDK_SCROLL_UP ? "up" : e->direction == GDK_SCROLL_DOWN ? "down" : "other";
  emit(std::string("{\"ev\":\"scroll\",\"dir\":\"") + dir + "\",\"x\":" + std::to_string(static_cast<int>(e->x_root)) +
       ",\"y\":" + std::to_string(static_cast<int>(e->y_root)) + "}");
  return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer) {
  const char* name = gdk_keyval_name(e->keyval);
  emit(std::string("{\"ev\":\"key\",\"name\":") + quoted(name != nullptr ? name : "") +
       ",\"state\":" + quoted(modifiers(e->state).c_str()) + "}");
  return FALSE;  // on to the text field
}

gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer) {
  emit("{\"ev\":\"focus\"}");
  return FALSE;
}

void on_changed(GtkEditable* editable, gpointer) {
  emit("{\"ev\":\"text\",\"text\":" + quoted(gtk_entry_get_text(GTK_ENTRY(editable))) + "}");
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto* r = static_cast<Recorder*>(data);
  gchar* line = nullptr;
  if ((condition & G_IO_IN) != 0 &&
      g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) == G_IO_STATUS_NORMAL) {
    if (g_str_has_prefix(line, "clear")) {
      gtk_entry_set_text(GTK_ENTRY(r->entry), "");
      emit("{\"ev\":\"cleared\"}");
    }
    g_free(line);
    return TRUE;
  }
  gtk_main_quit();  // the test closed our input
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Recorder r;
  GdkScreen* screen = gdk_screen_get_default();
  GdkRectangle whole{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &whole);
  (void)screen;
  const bool popup = argc >= 4 && std::string(argv[3]) == "popup";
  r.window = gtk_window_new(popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(r.window), "Recorder");
  gtk_window_set_decorated(GTK_WINDOW(r.window), FALSE);
  int width = whole.width, height = whole.height;
  if (argc >= 3) {
    width = std::atoi(argv[1]);
    height = std::atoi(argv[2]);
  }
  gtk_window_set_default_size(GTK_WINDOW(r.window), width, height);
  gtk_window_move(GTK_WINDOW(r.window), 0, 0);

  GtkWidget* overlay = gtk_overlay_new();
  r.area = gtk_drawing_area_new();
  gtk_widget_add_events(r.area, GDK_BUTTON_PRESS_MASK | GDK_SCROLL_MASK);
  g_signal_connect(r.area, "draw", G_CALLBACK(on_draw), &r);
  g_signal_connect(r.area, "button-press-event", G_CALLBACK(on_press), &r);
  g_signal_connect(r.area, "scroll-event", G_CALLBACK(on_scroll), &r);
  gtk_container_add(GTK_CONTAINER(overlay), r.area);
  r.entry = gtk_entry_new();
  gtk_widget_set_size_request(r.entry, 400, -1);
  gtk_widget_set_halign(r.entry, GTK_ALIGN_END);
  gtk_widget_set_valign(r.entry, GTK_ALIGN_END);
  g_signal_connect(r.entry, "changed", G_CALLBACK(on_changed), nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), r.entry);
  gtk_container_add(GTK_CONTAINER(r.window), overlay);
  g_signal_connect(r.window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(r.window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(r.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &r);
  gtk_widget_show_all(r.window);
  gtk_widget_grab_focus(r.entry);
  gtk_main();
  return 0;
}
