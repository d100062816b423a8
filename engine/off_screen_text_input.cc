/*
 * Puts the host's text into a WebKit view through an input method context that composes nothing
 * itself. Host calls update State and emit WebKit's preedit and committed signals; the preedit
 * text is then read back through get_preedit. The other way, focus and cursor-area notices become
 * caret reports. State has no lock, so calls belong on the view's thread.
 */
#include "engine/off_screen_text_input.h"

#include <algorithm>

namespace engine {
namespace {

struct State {
  std::function<void(const TextCaret&)> on_caret;
  TextCaret caret;
  // Set before preedit-started and cleared before preedit-finished, so each start gets one finish.
  bool composing = false;
  std::string composition;
  unsigned cursor = 0;  // in characters
};

}  // namespace
}  // namespace engine

struct TrellHostInputMethod {
  WebKitInputMethodContext parent;
  // A pointer, because GObject allocates instances without running C++ constructors; init creates
  // it and finalize deletes it.
  engine::State* state;
};

struct TrellHostInputMethodClass {
  WebKitInputMethodContextClass parent_class;
};

G_DEFINE_TYPE(TrellHostInputMethod, trell_host_input_method, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

namespace engine {
namespace {

// Null for a null context or another input method's, whose memory holds no State.
State* StateOf(WebKitInputMethodContext* context) {
  if (!context || !G_TYPE_CHECK_INSTANCE_TYPE(context, trell_host_input_method_get_type())) return nullptr;
  return reinterpret_cast<TrellHostInputMethod*>(context)->state;
}

// Stores the caret before calling out, so a callback that leads back here compares against the new
// one.
void Report(State* state, const TextCaret& caret) {
  if (state->caret == caret) return;
  state->caret = caret;
  if (state->on_caret) state->on_caret(caret);
}

// State is emptied before the signals, since a preedit-changed handler that calls get_preedit must
// find no text.
void EndComposition(WebKitInputMethodContext* context, State* state) {
  if (!state->composing) return;
  state->composing = false;
  state->composition.clear();
  state->cursor = 0;
  g_signal_emit_by_name(context, "preedit-changed");
  g_signal_emit_by_name(context, "preedit-finished");
}

}  // namespace

WebKitInputMethodContext* NewHostInputMethod(std::function<void(const TextCaret&)> on_caret) {
  auto* context = static_cast<WebKitInputMethodContext*>(g_object_new(trell_host_input_method_get_type(), nullptr));
  StateOf(context)->on_caret = std::move(on_caret);
  return context;
}

void CommitHostText(WebKitInputMethodContext* context, const std::string& text) {
  State* state = StateOf(context);
  // With a length given, validation also rejects embedded NUL bytes, so c_str() below carries the
  // whole text. Invalid text leaves a running composition as it was.
  if (!state || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return;
  // The preedit goes before the final text arrives, or the page could show both.
  EndComposition(context, state);
  if (!text.empty()) g_signal_emit_by_name(context, "committed", text.c_str());
}

void SetHostComposition(WebKitInputMethodContext* context, const std::string& text, unsigned cursor) {
  State* state = StateOf(context);
  if (!state || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return;
  if (text.empty()) return EndComposition(context, state);
  if (!state->composing) {
    state->composing = true;
    g_signal_emit_by_name(context, "preedit-started");
  }
  state->composition = text;
  // Clamped in characters, not bytes: for "né" (3 bytes, 2 characters) a cursor of 5 becomes 2.
  state->cursor = std::min(cursor, static_cast<unsigned>(g_utf8_strlen(text.c_str(), -1)));
  g_signal_emit_by_name(context, "preedit-changed");
}

}  // namespace engine

static void trell_host_input_method_init(TrellHostInputMethod* self) { self->state = new engine::State; }

static void trell_host_input_method_finalize(GObject* object) {
  delete reinterpret_cast<TrellHostInputMethod*>(object)->state;
  G_OBJECT_CLASS(trell_host_input_method_parent_class)->finalize(object);
}

static void trell_host_input_method_class_init(TrellHostInputMethodClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = trell_host_input_method_finalize;
  WebKitInputMethodContextClass* context = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(klass);
  // Keys are the page's as they come: the host's input method has had them already.
  context->filter_key_event = [](WebKitInputMethodContext*, GdkEventKey*) -> gboolean { return FALSE; };
  context->get_preedit = [](WebKitInputMethodContext* self, gchar** text, GList** underlines, guint* cursor) {
    engine::State* state = engine::StateOf(self);
    // The caller frees this copy.
    if (text) *text = g_strdup(state ? state->composition.c_str() : "");
    if (underlines) {
      *underlines = nullptr;
      if (state && !state->composition.empty()) {
        // One underline spans the whole composition, measured in characters.
        const auto length = static_cast<guint>(g_utf8_strlen(state->composition.c_str(), -1));
        *underlines = g_list_append(nullptr, webkit_input_method_underline_new(0, length));
      }
    }
    if (cursor) *cursor = state ? state->cursor : 0;
  };
  context->notify_focus_in = [](WebKitInputMethodContext* self) {
    if (engine::State* state = engine::StateOf(self)) {
      // Focus brings no rectangle, so the last known one is kept until a cursor area arrives.
      engine::TextCaret caret = state->caret;
      caret.editing = true;
      engine::Report(state, caret);
    }
  };
  context->notify_focus_out = [](WebKitInputMethodContext* self) {
    if (engine::State* state = engine::StateOf(self)) engine::Report(state, {});
  };
  context->notify_cursor_area = [](WebKitInputMethodContext* self, int x, int y, int width, int height) {
    // Moving the caret leaves editing as it was; only focus changes it.
    if (engine::State* state = engine::StateOf(self)) engine::Report(state, {state->caret.editing, x, y, width, height});
  };
  context->reset = [](WebKitInputMethodContext* self) {
    if (engine::State* state = engine::StateOf(self)) engine::EndComposition(self, state);
  };
}
