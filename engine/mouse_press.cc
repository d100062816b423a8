/*
 * Offers a button press in the view to the client first, in root-window coordinates. A press the
 * client takes stops there; any other gives the window and view the keyboard and goes on to
 * WebKit.
 */
#include "engine/mouse_press.h"

#include "engine/browser_impl.h"
#include "engine/x_display.h"

namespace engine {
namespace {

gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, Browser* browser) {
  // GDK adds a GDK_2BUTTON_PRESS to a double click's two ordinary presses.
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  if (browser->client()->OnMousePress(Ref(browser), static_cast<int>(event->button), static_cast<int>(event->x_root),
                                      static_cast<int>(event->y_root))) {
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
    return TRUE;
  }
  // Under a window manager that focused the host, typing only reaches the page this way.
  platform::FocusWindow(Display(), browser->GetWindowHandle());
  if (browser->impl()->view) gtk_widget_grab_focus(GTK_WIDGET(browser->impl()->view));
  return FALSE;
}

}  // namespace

void ConnectMousePress(Browser* browser, WebKitWebView* view, SignalConnections& into) {
  into.emplace_back(view, "button-press-event", G_CALLBACK(OnButtonPress), browser);
}

}  // namespace engine
