// bare_window: the peer of the window benchmark, a plain GTK 3 + WebKitGTK 4.1 window titled
// "Quillark" of the same size showing 40 lines of HTML, with nothing else. Benchmarks only.
//
//   bare_window [--no-gl] [address]
//     address   (e.g. file:///folder/index.html) shown instead: the window benchmark's breakdown shows
//               the page's files without our program
//     --no-gl   draws without GL (hardware acceleration policy "never"), as the program does on a
//               system without a GPU render node
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int no_gl = argc > 1 && strcmp(argv[1], "--no-gl") == 0;
  if (no_gl) {
    --argc;
    ++argv;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quillark");
  gtk_window_set_default_size(GTK_WINDOW(window), 1240, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = webkit_web_view_new();
  if (no_gl) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  if (argc > 1) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
  }
  GString* html = g_string_new("<!doctype html><html><body style=\"font: 16px sans-serif\">");
  for (int i = 1; i <= 40; ++i) g_string_append_printf(html, "<p>Line %d of the bare window.</p>\n", i);
  g_string_append(html, "</body></html>");
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html->str, NULL);
  g_string_free(html, TRUE);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
