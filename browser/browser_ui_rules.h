// What the window's browser UI flag lets the user have: the context menu's developer entries and
// the browser's own shortcut keys.
#pragma once

#include "engine/ui_events.h"

namespace client {

inline constexpr int kShowDevToolsCommand = 26500;
inline constexpr int kCloseDevToolsCommand = 26501;
inline constexpr int kInspectElementCommand = 26502;

// `has_delegate` false: the browser belongs to no window any more, which locks nothing.
void BuildContextMenu(bool has_delegate, int dev_mode_enabled, const engine::ContextMenuParams& params,
                      engine::ContextMenuModel& model);

// True when the key must never reach the page or the engine.
bool SwallowKey(bool has_delegate, int dev_mode_enabled, const engine::KeyEvent& event);

}  // namespace client
