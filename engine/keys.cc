#include "engine/keys.h"

#include "engine/browser_impl.h"

namespace engine {
namespace {

// The Windows virtual-key code of a key, for the keys the browser logic asks about.
int WindowsKeyCode(guint keyval) {
  guint upper = gdk_keyval_to_upper(keyval);
  if (upper >= GDK_KEY_A && upper <= GDK_KEY_Z) return 0x41 + static_cast<int>(upper - GDK_KEY_A);
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return 0x30 + static_cast<int>(keyval - GDK_KEY_0);
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) return 0x70 + static_cast<int>(keyval - GDK_KEY_F1);
  return 0;
}

// Connected before WebKit's own handler, so a swallowed key reaches neither the page nor WebKit.
// WebKit hands a key the page left alone back to GTK, which emits it here once more; the answer
// is the same the second time.
gboolean OnKeyEvent(GtkWidget*, GdkEventKey* event, Browser* browser) {
  // A host's accelerator: the host hears the press, and neither the press nor its release reaches
  // the page.
  const GdkModifierType modifiers =
      static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  for (const Browser::Impl::Accelerator& a : browser->impl()->accelerators) {
    if (gdk_keyval_to_lower(event->keyval) != a.keyval || modifiers != a.modifiers) continue;
    if (event->type == GDK_KEY_PRESS && !event->is_modifier) browser->client()->OnAccelerator(Ref(browser), a.text);
    return TRUE;
  }
  KeyEvent key;
  key.type = event->type == GDK_KEY_PRESS ? KeyEvent::Type::kKeyDown : KeyEvent::Type::kKeyUp;
  key.windows_key_code = WindowsKeyCode(event->keyval);
  key.control = (event->state & GDK_CONTROL_MASK) != 0;
  return browser->client()->OnPreKeyEvent(Ref(browser), key) ? TRUE : FALSE;
}

}  // namespace

void ConnectKeys(Browser* browser, WebKitWebView* view, SignalConnections& into) {
  into.emplace_back(view, "key-press-event", G_CALLBACK(OnKeyEvent), browser);
  into.emplace_back(view, "key-release-event", G_CALLBACK(OnKeyEvent), browser);
}

}  // namespace engine
