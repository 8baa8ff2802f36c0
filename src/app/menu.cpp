/*
 * Builds the window's menu bar and runs what its items stand for. The items share one state
 * object, while each carries its own function pointer; activating an item, by click or shortcut,
 * calls that function with the shared state. From there the action goes to the web view as an
 * editing command, to the GTK window, or to a callback supplied by the caller. The window and view
 * are borrowed, so they must still exist when an item is activated.
 */
#include "app/menu.h"

#include <memory>

namespace quorvelin::app {

namespace {

struct MenuState {
  GtkWindow* window;
  WebKitWebView* view;
  std::string product;
  MenuActions actions;
};

using ItemAction = void (*)(MenuState&);

GtkWidget* add_item(GtkWidget* menu, GtkAccelGroup* accel, const char* label, guint key, GdkModifierType mods,
                    MenuState* state, ItemAction action) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  // Key 0 means the item has no shortcut, as with About.
  if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  // The signal handler gets a single user pointer, which the state takes up, so the action travels
  // on the item itself under this key. The handler must read it back under the same name.
  g_object_set_data(G_OBJECT(item), "qv-action", reinterpret_cast<gpointer>(action));
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                     auto act = reinterpret_cast<ItemAction>(g_object_get_data(G_OBJECT(self), "qv-action"));
                     act(*static_cast<MenuState*>(data));
                   }), state);
  // The menu takes over the new item's floating reference, so the pointer returned below is
  // borrowed.
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void add_separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

GtkWidget* add_submenu(GtkWidget* bar, const char* title) {
  // An underscore in `title` marks the access key: "_File" opens with Alt+F.
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(title);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

void edit(MenuState& s, const char* command) { webkit_web_view_execute_editing_command(s.view, command); }

void show_about(MenuState& s) {
  // The trailing null ends the list of property names and values.
  gtk_show_about_dialog(s.window, "program-name", s.product.c_str(), "version", QV_VERSION, "comments",
                        "A flexible database management desktop application", nullptr);
}

// Asks GDK for the current state instead of keeping a flag, so it stays right when the window
// manager changes the mode. Without a GdkWindow it takes the fullscreen branch.
void toggle_fullscreen(MenuState& s) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(s.window));
  if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
    gtk_window_unfullscreen(s.window);
  } else {
    gtk_window_fullscreen(s.window);
  }
}

}  // namespace

void menu_event_handler(const std::string& id, const MenuActions& actions) {
  if (id == kOpenSettingsId && actions.open_settings) actions.open_settings();
}

GtkWidget* build_menu_bar(GtkWindow* window, WebKitWebView* view, const std::string& product_name, MenuActions actions) {
  auto* state = new MenuState{window, view, product_name, std::move(actions)};
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accel);
  GtkWidget* bar = gtk_menu_bar_new();
  // Hands the state to the bar, which deletes it when the bar itself is finalized; the items hold
  // plain pointers to it.
  g_object_set_data_full(G_OBJECT(bar), "qv-menu-state", state, [](gpointer p) { delete static_cast<MenuState*>(p); });
  const auto none = GdkModifierType(0);
  const auto ctrl = GDK_CONTROL_MASK;
  // Combining the flags yields an int in C++, hence the cast back.
  const auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);

  GtkWidget* app = add_submenu(bar, product_name.c_str());
  add_item(app, accel, "_About", 0, none, state, show_about);
  add_separator(app);
  add_item(app, accel, "Preferences…", GDK_KEY_comma, ctrl, state,
           [](MenuState& s) { menu_event_handler(kOpenSettingsId, s.actions); });
  add_separator(app);
  // `quit` must be set: it is called without a check here and is also the fallback of Close
  // Window.
  add_item(app, accel, "_Quit", GDK_KEY_q, ctrl, state, [](MenuState& s) { s.actions.quit(); });

  GtkWidget* file = add_submenu(bar, "_File");
  add_item(file, accel, "_Close Window", GDK_KEY_w, ctrl_shift, state, [](MenuState& s) {
    if (s.actions.close_window) {
      s.actions.close_window();
    } else {
      s.actions.quit();
    }
  });

  GtkWidget* edit_menu = add_submenu(bar, "_Edit");
  add_item(edit_menu, accel, "_Undo", GDK_KEY_z, ctrl, state, [](MenuState& s) { edit(s, WEBKIT_EDITING_COMMAND_UNDO); });
  add_item(edit_menu, accel, "_Redo", GDK_KEY_z, ctrl_shift, state,
           [](MenuState& s) { edit(s, WEBKIT_EDITING_COMMAND_REDO); });
  add_separator(edit_menu);
  add_item(edit_menu, accel, "Cu_t", GDK_KEY_x, ctrl, state, [](MenuState& s) { edit(s, WEBKIT_EDITING_COMMAND_CUT); });
  add_item(edit_menu, accel, "_Copy", GDK_KEY_c, ctrl, state, [](MenuState& s) { edit(s, WEBKIT_EDITING_COMMAND_COPY); });
  add_item(edit_menu, accel, "_Paste", GDK_KEY_v, ctrl, state,
           [](MenuState& s) { edit(s, WEBKIT_EDITING_COMMAND_PASTE); });
  add_item(edit_menu, accel, "Select _All", GDK_KEY_a, ctrl, state,
           [](MenuState& s) { edit(s, WEBKIT_EDITING_COMMAND_SELECT_ALL); });

  GtkWidget* view_menu = add_submenu(bar, "_View");
  add_item(view_menu, accel, "Toggle _Full Screen", GDK_KEY_F11, none, state, toggle_fullscreen);

  GtkWidget* window_menu = add_submenu(bar, "_Window");
  add_item(window_menu, accel, "_Minimize", GDK_KEY_m, ctrl, state,
           [](MenuState& s) { gtk_window_iconify(s.window); });
  // The window holds its own reference to the group, so dropping the one from creation leaves the
  // shortcuts working.
  g_object_unref(accel);
  return bar;
}

}  // namespace quorvelin::app
