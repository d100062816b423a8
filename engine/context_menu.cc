/*
 * Lets the client edit WebKit's context menu before it is shown. One handler turns WebKit's items
 * into a model, gives it to the client, then empties the menu and refills it from what the client
 * left. Engine items are put back as the original objects, found again by index. The client's own
 * entries become actions carrying the browser and the click's parameters, and report back when
 * chosen, provided the browser is still open.
 */
#include "engine/context_menu.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/logging.h"
#include "engine/browser_impl.h"

namespace engine {
namespace {

// What the client chose from the menu, carried by our own menu actions.
struct MenuCommand {
  // Weak, so that a menu still around does not keep a closed browser alive.
  std::weak_ptr<Browser> browser;
  // A copy, because an entry is chosen only after OnContextMenu and its local parameters are gone.
  ContextMenuParams params;
  int command_id = 0;
};

void OnMenuActionActivated(GSimpleAction*, GVariant*, MenuCommand* command) {
  BrowserRef browser = command->browser.lock();
  // The menu can outlast the browser, or its view: closing clears the view while others may still
  // hold the browser.
  if (!browser || !browser->impl()->view) return;
  browser->client()->OnContextMenuCommand(browser, command->params, command->command_id);
}

// GTK's menus mark the mnemonic with '_' where the client's labels use '&'.
std::string MnemonicLabel(const std::string& label) {
  std::string out;
  for (char c : label) {
    if (c == '&') {
      out += '_';
    } else if (c == '_') {
      // Doubled, since GTK shows "__" as one plain underscore: "&Copy my_file" becomes "_Copy
      // my__file".
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

std::string StockActionName(WebKitContextMenuAction action) {
  GEnumClass* actions = G_ENUM_CLASS(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
  // An action the enum type does not know has no entry here and is named by its number instead.
  GEnumValue* value = g_enum_get_value(actions, action);
  std::string name = value ? value->value_nick : std::to_string(action);
  g_type_class_unref(actions);
  return name;
}

int ContextTypeFlags(WebKitWebView* view, WebKitHitTestResult* hit) {
  // The flags add up: an image inside a link on a loaded page gives page, link and media together.
  int flags = webkit_web_view_get_uri(view) ? kContextMenuTypePage : 0;
  if (!hit) return flags;
  if (webkit_hit_test_result_context_is_link(hit)) flags |= kContextMenuTypeLink;
  if (webkit_hit_test_result_context_is_image(hit) || webkit_hit_test_result_context_is_media(hit)) {
    flags |= kContextMenuTypeMedia;
  }
  if (webkit_hit_test_result_context_is_selection(hit)) flags |= kContextMenuTypeSelection;
  if (webkit_hit_test_result_context_is_editable(hit)) flags |= kContextMenuTypeEditable;
  return flags;
}

// The menu goes through the client as a model and is rebuilt from what it left; an empty model
// shows no menu at all. TRELL_TRACE_CONTEXT_MENU=1 logs each menu as shown, for diagnosis.
gboolean OnContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event, WebKitHitTestResult* hit,
                       Browser* browser) {
  ContextMenuParams params;
  params.type_flags = ContextTypeFlags(view, hit);
  gdouble x = 0, y = 0;
  // Without an event, or with one that has no position, the parameters keep their default
  // coordinates.
  if (event && gdk_event_get_coords(event, &x, &y)) {
    params.x = static_cast<int>(x);
    params.y = static_cast<int>(y);
  }
  std::vector<WebKitContextMenuItem*> engine_items;
  ContextMenuModel model;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    // Developer extras are on for every view (the console needs them), which makes WebKit offer
    // its inspector on every menu; whether the user gets it is the client's decision.
    if (action == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT) continue;
    if (webkit_context_menu_item_is_separator(item)) {
      model.push_back({ContextMenuItem::Kind::kSeparator});
      continue;
    }
    // The index is the list's size before the item is added below, so the third engine item gets
    // 2; separators are not counted.
    model.push_back({ContextMenuItem::Kind::kEngine, static_cast<int>(action), StockActionName(action),
                     static_cast<int>(engine_items.size())});
    // The reference keeps the item alive when the menu is emptied, until it is appended again or
    // released at the end.
    engine_items.push_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item)));
  }
  // WebKit's inspector entry came after a separator of its own, which must not dangle.
  while (!model.empty() && model.back().kind == ContextMenuItem::Kind::kSeparator) model.pop_back();
  browser->client()->OnBeforeContextMenu(Ref(browser), params, model);

  webkit_context_menu_remove_all(menu);
  std::string shown;
  for (const ContextMenuItem& entry : model) {
    WebKitContextMenuItem* item = nullptr;
    std::string name = entry.label;
    switch (entry.kind) {
      case ContextMenuItem::Kind::kEngine:
        // The model comes back from the client, so the index is checked before use; an entry that
        // matches no item is left out.
        if (entry.engine_index < 0 || entry.engine_index >= static_cast<int>(engine_items.size())) continue;
        item = engine_items[entry.engine_index];
        break;
      case ContextMenuItem::Kind::kSeparator:
        item = webkit_context_menu_item_new_separator();
        name = "-";
        break;
      case ContextMenuItem::Kind::kInspectElement:
        name = MnemonicLabel(entry.label);
        item = webkit_context_menu_item_new_from_stock_action_with_label(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
                                                                         name.c_str());
        break;
      case ContextMenuItem::Kind::kCommand: {
        name = MnemonicLabel(entry.label);
        std::string action_name = "trell-command-" + std::to_string(entry.command_id);
        GSimpleAction* action = g_simple_action_new(action_name.c_str(), nullptr);
        auto* command = new MenuCommand{Ref(browser), params, entry.command_id};
        // The handler owns the command: GLib calls the deleter when the handler's closure goes,
        // whether or not the entry was ever chosen.
        g_signal_connect_data(action, "activate", G_CALLBACK(OnMenuActionActivated), command,
                              [](gpointer data, GClosure*) { delete static_cast<MenuCommand*>(data); },
                              GConnectFlags(0));
        item = webkit_context_menu_item_new_from_gaction(G_ACTION(action), name.c_str(), nullptr);
        // The menu item holds its own reference to the action, so ours can go.
        g_object_unref(action);
        break;
      }
    }
    webkit_context_menu_append(menu, item);
    shown += (shown.empty() ? "" : " | ") + name;
  }
  // Drops our references; an item the client removed from the model is let go here.
  for (WebKitContextMenuItem* item : engine_items) g_object_unref(item);
  // The environment is read once, at the first menu, so a later change has no effect.
  static const bool trace = [] {
    const char* value = std::getenv("TRELL_TRACE_CONTEXT_MENU");
    return value && std::string(value) == "1";
  }();
  if (trace) {
    TRELL_LOG(Info) << "context menu of browser " << browser->GetIdentifier() << ": "
                    << (model.empty() ? std::string("none") : shown);
  }
  // TRUE tells WebKit the menu is dealt with, so nothing appears; FALSE lets it show the rebuilt
  // one.
  return model.empty() ? TRUE : FALSE;
}

}  // namespace

void ConnectContextMenu(Browser* browser, WebKitWebView* view, SignalConnections& into) {
  into.emplace_back(view, "context-menu", G_CALLBACK(OnContextMenu), browser);
}

}  // namespace engine
