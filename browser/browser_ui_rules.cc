/*
 * Decides, from the developer-mode flag and whether the browser still has a delegate, which
 * context menu entries and keys get through. Neither function keeps state, so the outcome depends
 * on the arguments alone.
 */
#include "browser/browser_ui_rules.h"

namespace client {

void BuildContextMenu(bool has_delegate, int dev_mode_enabled, const engine::ContextMenuParams& params,
                      engine::ContextMenuModel& model) {
  using Item = engine::ContextMenuItem;
  if (has_delegate && dev_mode_enabled == 0) {
    model.clear();
    return;
  }
  if ((params.type_flags & (engine::kContextMenuTypePage | engine::kContextMenuTypeFrame)) == 0) return;
  // The separator divides these entries from the ones already there; an empty model needs none.
  if (!model.empty()) model.push_back({Item::Kind::kSeparator});
  model.push_back({Item::Kind::kCommand, kShowDevToolsCommand, "&Show DevTools"});
  model.push_back({Item::Kind::kCommand, kCloseDevToolsCommand, "Close DevTools"});
  model.push_back({Item::Kind::kSeparator});
  model.push_back({Item::Kind::kInspectElement, kInspectElementCommand, "Inspect Element"});
}

bool SwallowKey(bool has_delegate, int dev_mode_enabled, const engine::KeyEvent& event) {
  if (!has_delegate || dev_mode_enabled != 0) return false;
  constexpr int kF5 = 0x74, kF11 = 0x7A, kF12 = 0x7B, kN = 0x4E;
  int key = event.windows_key_code;
  if (key == kF5 || key == kF11 || key == kF12) return true;
  // N is swallowed only with Control held; plain N is ordinary typing and passes.
  return event.control && key == kN;
}

}  // namespace client
