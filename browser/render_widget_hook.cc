/*
 * Starts a window move only for button 1, with the caption flag on and a top-level window known.
 */
#include "browser/render_widget_hook.h"

#include "engine/engine.h"

namespace client {

bool RenderWidgetHook::OnMousePress(int button, int x_root, int y_root) {
  // Read once, so the check and the move use the same handle.
  unsigned long top_level = top_level_window_.load();
  if (button != 1 || !app_caption_.load() || !top_level) return false;
  engine::StartWindowMove(top_level, x_root, y_root);
  return true;
}

}  // namespace client
