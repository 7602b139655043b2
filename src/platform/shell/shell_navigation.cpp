// Navigation and links, the context menu and the page's alert and confirm in the desktop shell's
// window (see gtk_shell.h).
#include "platform/shell/gtk_shell.h"

namespace quillark {

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The navigation check below lets inline frames load data:, blob: and about:srcdoc addresses
    // (it cannot tell the top frame from an inline one); the top frame's document itself must always
    // come from the app's origin. about:blank has no response to check, so it is refused there.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (raw != nullptr && is_app_uri(raw)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw != nullptr ? raw : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && (is_app_uri(uri) || is_inline_frame_uri(uri))) {
    return FALSE;  // the app's own pages and inline frames
  }
  // The opener rule: a left click on a link with target "_blank", or with Ctrl or Shift held (and no
  // Meta or Alt), whose address the system should open.
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const bool left = webkit_navigation_action_get_mouse_button(action) <= 1;
  const bool ctrl_or_shift = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  const bool meta_or_alt = (modifiers & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0;
  if (link && left && !meta_or_alt && (new_window || ctrl_or_shift) && opens_externally(uri) &&
      self->options_.open_external) {
    (void)self->options_.open_external(uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The context menu keeps editing only: cut, copy, paste and select all, which the web view offers
// where they apply (in text fields; copy on a selection). No navigation, link, image or inspector
// items anywhere; a menu left empty is not shown.
gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i != nullptr; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// The last guard of the top frame: a document from anywhere but the app's origin that got committed
// there all the same (a navigation the checks above could not tell from an inline frame's, such as
// about:srcdoc) is replaced by the app's page at once, bridge and all.
void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && is_app_uri(uri)) return;
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/index.html").c_str());
}

gboolean GtkShell::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(
      self->window_, GTK_DIALOG_MODAL, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), std::string(kWindowTitle).c_str());
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  return TRUE;
}

}  // namespace quillark
