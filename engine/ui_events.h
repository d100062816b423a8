// Keys and context menus as the browser logic sees them: no GTK, no WebKit.
#pragma once

#include <string>
#include <vector>

namespace engine {

struct KeyEvent {
  enum class Type { kKeyDown, kKeyUp };
  Type type = Type::kKeyDown;
  // The Windows virtual-key code the key stands for (F1 = 0x70, A = 0x41), 0 for keys without one
  // that anything here asks about.
  int windows_key_code = 0;
  bool control = false;
};

// What was clicked for a context menu.
inline constexpr int kContextMenuTypePage = 1;
inline constexpr int kContextMenuTypeFrame = 2;
inline constexpr int kContextMenuTypeLink = 4;
inline constexpr int kContextMenuTypeMedia = 8;
inline constexpr int kContextMenuTypeSelection = 16;
inline constexpr int kContextMenuTypeEditable = 32;

struct ContextMenuParams {
  int type_flags = 0;
  int x = 0, y = 0;  // in the view
};

struct ContextMenuItem {
  enum class Kind {
    kEngine,          // one of the engine's own entries, kept as it was
    kCommand,         // ours: its command id comes back when it is chosen
    kInspectElement,  // the engine's inspect-element action under our label and id
    kSeparator,
  };
  Kind kind = Kind::kSeparator;
  int command_id = 0;
  // '&' marks the mnemonic; for engine entries the engine's name of the action.
  std::string label;
  int engine_index = -1;  // kEngine: which of the engine's entries
};
using ContextMenuModel = std::vector<ContextMenuItem>;

}  // namespace engine
