// An off-screen browser's input method: the host's own input method sends finished text and
// compositions, and hears where the page's caret is, to place its window there. WebKit asks the
// view's input-method context for both, whatever display the view is on.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace engine {

// Where the caret of the field that has the keyboard is, in the view's logical pixels; `editing`
// false when no field has it (the rectangle then says nothing).
struct TextCaret {
  bool editing = false;
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const TextCaret&) const = default;
};

// A new context for a view (webkit_web_view_set_input_method_context), reporting each change of
// the caret to `on_caret`, on the UI thread.
WebKitInputMethodContext* NewHostInputMethod(std::function<void(const TextCaret&)> on_caret);

// UI thread. Text the host's input method finished: into the field, in place of any composition.
void CommitHostText(WebKitInputMethodContext* context, const std::string& text);
// UI thread. The composition so far (empty: none any more), its cursor `cursor` characters in.
void SetHostComposition(WebKitInputMethodContext* context, const std::string& text, unsigned cursor);

}  // namespace engine
