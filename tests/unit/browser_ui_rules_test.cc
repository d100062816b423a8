// The browser UI flag's rules: which context-menu entries and which keys a window's user gets.
#include <gtest/gtest.h>

#include "browser/browser_ui_rules.h"

namespace client {
namespace {

using engine::ContextMenuItem;
using engine::ContextMenuModel;
using Kind = ContextMenuItem::Kind;

// Flattens a menu into one string, so a single comparison checks the order, labels and command ids
// together. A separator becomes "-" and any other item label#id, as in "go-back#1 | reload#2"; an
// empty menu gives "". An item's kind does not show, so it needs a check of its own.
std::string Describe(const ContextMenuModel& model) {
  std::string out;
  for (const ContextMenuItem& item : model) {
    if (!out.empty()) out += " | ";
    out += item.kind == Kind::kSeparator ? "-" : item.label + "#" + std::to_string(item.command_id);
  }
  return out;
}

TEST(BrowserUiRulesTest, ContextMenu) {
  const ContextMenuModel engine_menu = {{Kind::kEngine, 1, "go-back", 0}, {Kind::kEngine, 2, "reload", 1}};
  // Four entries, the inner separator included. The separator that sets them off from engine items
  // is not part of this string, because it must be absent when the engine menu is empty.
  const std::string ours = "&Show DevTools#26500 | Close DevTools#26501 | - | Inspect Element#26502";
  struct Case {
    const char* name;
    bool has_delegate;
    int dev_mode;
    int type_flags;
    ContextMenuModel model;
    std::string expected;
  };
  const Case cases[] = {
      {"flag 0: no menu at all", true, 0, engine::kContextMenuTypePage, engine_menu, ""},
      {"flag 0 on a link", true, 0, engine::kContextMenuTypePage | engine::kContextMenuTypeLink, engine_menu, ""},
      {"flag on: engine items, separator, ours", true, 1, engine::kContextMenuTypePage, engine_menu,
       "go-back#1 | reload#2 | - | " + ours},
      {"any non-zero flag is on", true, 7, engine::kContextMenuTypeFrame, engine_menu,
       "go-back#1 | reload#2 | - | " + ours},
      {"empty engine menu: no leading separator", true, 1, engine::kContextMenuTypePage, {}, ours},
      {"no delegate: ours too", false, 0, engine::kContextMenuTypePage, engine_menu,
       "go-back#1 | reload#2 | - | " + ours},
      {"neither page nor frame: left as the engine built it", true, 1, engine::kContextMenuTypeSelection,
       engine_menu, "go-back#1 | reload#2"},
  };
  for (const Case& c : cases) {
    // BuildContextMenu edits the model in place, so each case works on a copy of its const row.
    ContextMenuModel model = c.model;
    engine::ContextMenuParams params;
    params.type_flags = c.type_flags;
    BuildContextMenu(c.has_delegate, c.dev_mode, params, model);
    EXPECT_EQ(Describe(model), c.expected) << c.name;
  }
  // Starting from an empty model puts our entries at indexes 0 to 3, with Inspect Element last.
  // The size is asserted first, since reading model[3] of a shorter menu would be out of bounds.
  ContextMenuModel model;
  engine::ContextMenuParams page;
  page.type_flags = engine::kContextMenuTypePage;
  BuildContextMenu(true, 1, page, model);
  ASSERT_EQ(model.size(), 4u);
  EXPECT_EQ(model[3].kind, Kind::kInspectElement) << "the engine's own inspector action under our label";
}

TEST(BrowserUiRulesTest, Keys) {
  using Type = engine::KeyEvent::Type;
  struct Case {
    bool has_delegate;
    int dev_mode;
    Type type;
    int key;
    bool control;
    bool swallowed;
  };
  // A key is swallowed only with a delegate present and the flag at 0, and both its press and its
  // release are covered. N counts only together with Control: 0x4E with control true is swallowed,
  // with false it passes. The F6 and Ctrl+R rows check that neighbouring keys and other Control
  // combinations still get through.
  const Case cases[] = {
      {true, 0, Type::kKeyDown, 0x74, false, true},   // F5
      {true, 0, Type::kKeyUp, 0x74, false, true},
      {true, 0, Type::kKeyDown, 0x7A, false, true},   // F11
      {true, 0, Type::kKeyUp, 0x7B, false, true},     // F12
      {true, 0, Type::kKeyDown, 0x4E, true, true},    // Ctrl+N
      {true, 0, Type::kKeyUp, 0x4E, true, true},
      {true, 0, Type::kKeyDown, 0x4E, false, false},  // N alone
      {true, 0, Type::kKeyDown, 0x75, false, false},  // F6
      {true, 0, Type::kKeyDown, 0x52, true, false},   // Ctrl+R
      {true, 1, Type::kKeyDown, 0x74, false, false},  // flag on
      {true, 1, Type::kKeyDown, 0x4E, true, false},
      {false, 0, Type::kKeyDown, 0x74, false, false},  // no delegate
  };
  for (const Case& c : cases) {
    // Filled by position: type, key, control.
    engine::KeyEvent event{c.type, c.key, c.control};
    EXPECT_EQ(SwallowKey(c.has_delegate, c.dev_mode, event), c.swallowed)
        << "key " << c.key << " control " << c.control << " flag " << c.dev_mode << " delegate " << c.has_delegate;
  }
}

}  // namespace
}  // namespace client
