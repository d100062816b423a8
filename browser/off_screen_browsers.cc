// Off-screen browsers as hosts make and drive them: a root window with no window of the host's,
// whose frames go to the host (off_screen_frames.h) and whose input comes from it.
#include <algorithm>

#include "browser/off_screen_browsers.h"

#include "browser/main_context.h"
#include "browser/main_message_loop.h"
#include "browser/off_screen_frames.h"
#include "browser/root_window_manager_impl.h"
#include "common/logging.h"
#include "engine/off_screen.h"

namespace client {
namespace {

using hostframe::Field;

// A side longer than this is no page anyone can show.
constexpr int kLongestSide = 16384;

int Side(uint32_t value) { return static_cast<int>(std::clamp<uint32_t>(value, 1, kLongestSide)); }
// A toolkit window's scale is a whole number; WebKit draws pages right at 1 and 2 only.
int Scale(uint32_t value) { return static_cast<int>(std::clamp<uint32_t>(value, 1, 2)); }

}  // namespace

int OffScreenFrameRate(int asked) {
  if (asked > 0) return std::min(asked, 1000);
  MainContext* context = MainContext::Get();
  engine::BrowserSettings settings;
  if (context) context->FillBrowserSettings(&settings);
  const int program_default = settings.windowless_frame_rate.value_or(0);
  // WebKit draws at 60 a second by itself; a cap of the display's at the same rate only puts off
  // each frame to the cap's beat (a third of a frame more from a page's change to its host).
  return program_default > 0 ? std::min(program_default, 1000) : 0;
}

bool RootWindowManagerImpl::CreateOffScreenRootWindow(int connection_id, int window_id,
                                                      const hostframe::FrameReader& frame) {
  if (!engine::OffScreenAvailable()) {
    TRELL_LOG(Warning) << "window " << window_id << " of host " << connection_id
                       << ": no off-screen browser without the switch off-screen-rendering-enabled";
    return false;
  }
  if (FindRootWindow(window_id, connection_id)) {
    TRELL_LOG(Warning) << "window " << window_id << " of host " << connection_id << " exists already";
    return false;
  }
  MainContext* context = MainContext::Get();
  if (!context || !context->PrepareOffScreenHost(connection_id)) return false;
  engine::BrowserSettings settings;
  context->FillBrowserSettings(&settings);
  settings.scheme_owner = connection_id;
  auto options = std::make_shared<engine::OffScreenOptions>();
  options->width = Side(frame.GetU32(Field::kWidth));
  options->height = Side(frame.GetU32(Field::kHeight));
  options->frame_rate = OffScreenFrameRate(static_cast<int>(std::min<uint32_t>(frame.GetU32(Field::kFrameRate), 1000)));
  options->scale = Scale(frame.GetU32(Field::kScale));
  // On the display's thread: the frame is handed to the main thread, nothing more.
  options->on_frame = [connection_id, window_id](int browser_id, engine::OffScreenFrame f) {
    auto held = std::make_shared<HeldFrame>(std::move(f), engine::ReleaseOffScreenFrame);
    RunOnMainThread([connection_id, window_id, browser_id, held] {
      if (MainContext* context = MainContext::Get()) context->OnOffScreenFrame(connection_id, window_id, browser_id, held);
    });
  };
  options->on_caret = [connection_id, window_id](int browser_id, bool editing, int x, int y, int width, int height) {
    RunOnMainThread([=] {
      if (MainContext* context = MainContext::Get()) {
        context->OnOffScreenCaret(connection_id, window_id, browser_id, editing, x, y, width, height);
      }
    });
  };
  options->on_cursor_hidden = [connection_id, window_id](int browser_id) {
    RunOnMainThread([connection_id, window_id, browser_id] {
      if (MainContext* context = MainContext::Get()) context->OnOffScreenCursorHidden(connection_id, window_id, browser_id);
    });
  };
  options->on_popup_gone = [connection_id, window_id](int browser_id, uint32_t popup) {
    RunOnMainThread([connection_id, window_id, browser_id, popup] {
      if (MainContext* context = MainContext::Get()) {
        context->OnOffScreenPopupGone(connection_id, window_id, browser_id, popup);
      }
    });
  };
  settings.off_screen = options;
  const int dev_mode_enabled = frame.GetU32(Field::kDeveloperLock) == 0 ? 1 : 0;
  RootWindowRef window = RootWindow::Create();
  window->Init(this, connection_id, window_id, 0, engine::Rect{0, 0, options->width, options->height}, settings,
               frame.GetText(Field::kUrl), frame.GetText(Field::kQueryFunction), frame.GetText(Field::kCancelFunction),
               dev_mode_enabled);
  OnRootWindowCreated(window);
  return true;
}

void RootWindowManagerImpl::SetFrameRateForBrowser(int browser_id, int frames_per_second) {
  RootWindowRef window = FindRootWindowForBrowser(browser_id);
  engine::BrowserRef browser = window ? window->GetBrowser() : nullptr;
  if (browser && browser->IsOffScreen()) browser->SetOffScreenFrameRate(OffScreenFrameRate(frames_per_second));
}

bool RootWindowManagerImpl::OffScreen(int connection_id, const hostframe::FrameReader& frame) {
  const int window_id = frame.GetI32(Field::kWindowId);
  if (frame.type() == hostframe::kCreateOffScreenBrowser) return CreateOffScreenRootWindow(connection_id, window_id, frame);
  engine::BrowserRef browser = HostBrowser(connection_id, window_id);
  if (!browser || !browser->IsOffScreen()) return false;
  switch (frame.type()) {
    case hostframe::kOffScreenPointer: {
      const uint32_t action = frame.GetU32(Field::kPointerKind);
      if (action > static_cast<uint32_t>(engine::PointerAction::kLeave)) return false;
      browser->OffScreenPointer(static_cast<engine::PointerAction>(action), frame.GetI32(Field::kX),
                                frame.GetI32(Field::kY), frame.GetI32(Field::kButton), frame.GetI32(Field::kDx),
                                frame.GetI32(Field::kDy));
      return true;
    }
    case hostframe::kOffScreenKey:
      browser->OffScreenKey(frame.GetU32(Field::kKeyCode), frame.GetU32(Field::kPressed) != 0);
      return true;
    case hostframe::kOffScreenText: {
      const uint32_t kind = frame.GetU32(Field::kTextKind);
      if (kind > 1) return false;
      browser->OffScreenText(kind == 0, frame.GetText(Field::kText), frame.GetU32(Field::kCursor));
      return true;
    }
    case hostframe::kResizeOffScreen:
      // The engine keeps the sides in range, as for a rectangle's (106).
      browser->ResizeOffScreen(frame.GetI32(Field::kWidth), frame.GetI32(Field::kHeight));
      return true;
    case hostframe::kSetOffScreenScale:
      browser->SetOffScreenScale(Scale(frame.GetU32(Field::kScale)));
      return true;
    case hostframe::kSetOffScreenFrameRate:
      browser->SetOffScreenFrameRate(OffScreenFrameRate(static_cast<int>(std::min<uint32_t>(frame.GetU32(Field::kFrameRate), 1000))));
      return true;
    default:
      return false;
  }
}

}  // namespace client
