// An SDL2 host, as a game or a kiosk would embed a page: the program draws it off-screen, and this
// window shows its pictures as a texture (its popups, such as a select's list, over it) and sends
// it the mouse, the wheel, typed text, the keys that are not text, and its size.
//   sdl2_host [--url URL] [--size WxH]
// It runs a program of its own (in a runtime folder of its own, so that one already running
// without off-screen drawing is not taken), and prints event lines as the other examples do.
#include <SDL.h>
#include <SDL_syswm.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trell/host.h"

namespace {

constexpr uint32_t kWindowId = 1;

// A picture copied out of the program's buffer (which goes back as soon as the callback returns).
struct Copy {
  std::vector<uint8_t> pixels;  // premultiplied ARGB words, rows of width × 4 bytes
  int width = 0, height = 0, scale = 1, x = 0, y = 0;
};

// What the SDK's thread hands the window's: filled there, taken on SDL's thread.
struct Inbox {
  std::mutex lock;
  std::optional<Copy> page;
  std::map<uint32_t, std::optional<Copy>> popups;  // none: the popup closed
  std::vector<std::string> lines;
  bool quit = false;
};

Uint32 g_wake_event = 0;

void Wake() {
  SDL_Event event{};
  event.type = g_wake_event;
  SDL_PushEvent(&event);
}

Copy CopyOf(const trell::Picture& picture) {
  Copy copy;
  copy.width = static_cast<int>(picture.width);
  copy.height = static_cast<int>(picture.height);
  copy.scale = static_cast<int>(std::max(1u, picture.scale));
  copy.x = picture.x;
  copy.y = picture.y;
  const size_t row = static_cast<size_t>(picture.width) * 4;
  copy.pixels.resize(row * picture.height);
  for (uint32_t y = 0; y < picture.height; ++y) {
    std::memcpy(&copy.pixels[y * row], picture.pixels + static_cast<size_t>(y) * picture.stride, row);
  }
  if (picture.format == trell::PixelFormat::kXrgb8888) {
    for (size_t i = 3; i < copy.pixels.size(); i += 4) copy.pixels[i] = 0xFF;
  }
  return copy;
}

// The program's keys by their evdev codes, for the keys that type no text (text comes as text).
uint32_t EvdevKey(SDL_Scancode code) {
  static const std::map<SDL_Scancode, uint32_t> kKeys = {
      {SDL_SCANCODE_ESCAPE, 1},     {SDL_SCANCODE_BACKSPACE, 14}, {SDL_SCANCODE_TAB, 15},
      {SDL_SCANCODE_RETURN, 28},    {SDL_SCANCODE_LCTRL, 29},     {SDL_SCANCODE_LSHIFT, 42},
      {SDL_SCANCODE_RSHIFT, 54},    {SDL_SCANCODE_LALT, 56},      {SDL_SCANCODE_HOME, 102},
      {SDL_SCANCODE_UP, 103},       {SDL_SCANCODE_PAGEUP, 104},   {SDL_SCANCODE_LEFT, 105},
      {SDL_SCANCODE_RIGHT, 106},    {SDL_SCANCODE_END, 107},      {SDL_SCANCODE_DOWN, 108},
      {SDL_SCANCODE_PAGEDOWN, 109}, {SDL_SCANCODE_INSERT, 110},   {SDL_SCANCODE_DELETE, 111},
      {SDL_SCANCODE_RCTRL, 97},     {SDL_SCANCODE_RALT, 100},     {SDL_SCANCODE_F5, 63},
  };
  auto it = kKeys.find(code);
  return it == kKeys.end() ? 0 : it->second;
}

uint32_t ButtonOf(Uint8 sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    case SDL_BUTTON_RIGHT: return 3;
    case SDL_BUTTON_X1: return 8;
    case SDL_BUTTON_X2: return 9;
    default: return 0;
  }
}

// A texture of a copy, premultiplied alpha blended where the renderer can.
SDL_Texture* TextureOf(SDL_Renderer* renderer, const Copy& copy, SDL_BlendMode blend) {
  SDL_Texture* texture =
      SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, copy.width, copy.height);
  if (!texture) return nullptr;
  SDL_UpdateTexture(texture, nullptr, copy.pixels.data(), copy.width * 4);
  if (SDL_SetTextureBlendMode(texture, blend) != 0) SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
  return texture;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = "about:blank";
  int width = 800, height = 600;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--url" && i + 1 < argc) {
      url = argv[++i];
    } else if (arg == "--size" && i + 1 < argc) {
      std::sscanf(argv[++i], "%dx%d", &width, &height);
    } else {
      std::fprintf(stderr, "usage: %s [--url URL] [--size WxH]\n", argv[0]);
      return 2;
    }
  }
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "sdl2_host: %s\n", SDL_GetError());
    return 1;
  }
  g_wake_event = SDL_RegisterEvents(1);
  SDL_Window* window = SDL_CreateWindow("trellhost SDL2 example", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                        width, height, SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, 0) : nullptr;
  if (!renderer) {
    std::fprintf(stderr, "sdl2_host: %s\n", SDL_GetError());
    return 1;
  }
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
    std::printf("host-window 0x%lx\n", static_cast<unsigned long>(info.info.x11.window));
    std::fflush(stdout);
  }
  // The pictures' colour is premultiplied by their alpha.
  const SDL_BlendMode premultiplied = SDL_ComposeCustomBlendMode(
      SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD, SDL_BLENDFACTOR_ONE,
      SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD);

  // The program of our own: its socket in a folder of our own.
  const char* user_runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string runtime = std::string(user_runtime && *user_runtime ? user_runtime : "/tmp") + "/trell-sdl2-XXXXXX";
  if (!mkdtemp(runtime.data())) {
    std::fprintf(stderr, "sdl2_host: cannot make a runtime folder\n");
    return 1;
  }
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  Inbox inbox;
  trell::Host host({.launch = true, .program_args = {"--off-screen-rendering-enabled"}, .restore_after_crash = false});
  auto say = [&inbox](std::string line) {
    std::lock_guard<std::mutex> hold(inbox.lock);
    inbox.lines.push_back(std::move(line));
    Wake();
  };
  host.OnPicture([&inbox](const trell::Picture& picture) {
    if (picture.window_id != kWindowId || picture.cursor) return;
    Copy copy = CopyOf(picture);
    std::lock_guard<std::mutex> hold(inbox.lock);
    if (picture.popup) {
      inbox.popups[picture.popup] = std::move(copy);
    } else {
      inbox.page = std::move(copy);
    }
    Wake();
  });
  host.OnOffScreenPopupGone([&inbox](const trell::OffScreenPopupGone& e) {
    std::lock_guard<std::mutex> hold(inbox.lock);
    inbox.popups[e.popup] = std::nullopt;
    Wake();
  });
  host.OnBrowserCreated([&](const trell::BrowserCreated&) { say("browser-created"); });
  host.OnLoadEvent([&](const trell::LoadEvent& e) {
    if (e.finished()) say("load-finished " + e.url);
  });
  host.OnTitleChanged([&](const trell::TitleChanged& e) { say("title " + e.title); });
  host.OnDisconnected([&inbox] {
    std::lock_guard<std::mutex> hold(inbox.lock);
    inbox.quit = true;
    Wake();
  });
  int code = 0;
  if (host.Connect() != trell::ConnectStatus::kConnected) {
    std::fprintf(stderr, "sdl2_host: %s\n", host.error().c_str());
    code = 1;
  } else {
    int pixel_width = width, pixel_height = height;
    SDL_GetRendererOutputSize(renderer, &pixel_width, &pixel_height);
    const uint32_t scale = std::clamp(pixel_width / std::max(1, width), 1, 2);
    host.CreateOffScreenBrowser({.window_id = kWindowId, .width = static_cast<uint32_t>(width),
                                 .height = static_cast<uint32_t>(height), .scale = scale, .url = url});
    SDL_StartTextInput();
    SDL_Texture* page = nullptr;
    std::map<uint32_t, std::pair<SDL_Texture*, Copy>> popups;  // by name; drawn in the order they came
    std::vector<uint32_t> popup_order;
    // Ended by a signal, it closes its browser and its program as when its window is closed: SDL
    // turns SIGINT and SIGTERM into SDL_QUIT.
    bool running = true, painted = false;
    while (running) {
      SDL_Event event;
      if (!SDL_WaitEvent(&event)) break;
      bool redraw = false;
      switch (event.type) {
        case SDL_QUIT:
          running = false;
          break;
        case SDL_MOUSEMOTION:
          host.OffScreenPointer(kWindowId, trell::PointerAction::kMotion, event.motion.x, event.motion.y, 0, 0, 0);
          break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
          host.OffScreenPointer(kWindowId,
                                event.type == SDL_MOUSEBUTTONDOWN ? trell::PointerAction::kPress : trell::PointerAction::kRelease,
                                event.button.x, event.button.y, ButtonOf(event.button.button), 0, 0);
          break;
        case SDL_MOUSEWHEEL: {
          int x = 0, y = 0;
          SDL_GetMouseState(&x, &y);
          // SDL's up is positive; the page scrolls down for positive clicks.
          host.OffScreenPointer(kWindowId, trell::PointerAction::kWheel, x, y, 0, event.wheel.x, -event.wheel.y);
          break;
        }
        case SDL_TEXTINPUT:
          host.OffScreenText(kWindowId, trell::TextInputKind::kCommit, 0, event.text.text);
          break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
          if (uint32_t key = EvdevKey(event.key.keysym.scancode)) {
            host.OffScreenKey(kWindowId, key, event.type == SDL_KEYDOWN);
          }
          break;
        case SDL_WINDOWEVENT:
          if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            host.ResizeOffScreen(kWindowId, static_cast<uint32_t>(event.window.data1),
                                 static_cast<uint32_t>(event.window.data2));
          }
          redraw = event.window.event == SDL_WINDOWEVENT_EXPOSED;
          break;
        default:
          if (event.type != g_wake_event) break;
          std::lock_guard<std::mutex> hold(inbox.lock);
          for (const std::string& line : inbox.lines) std::printf("%s\n", line.c_str());
          std::fflush(stdout);
          inbox.lines.clear();
          running = !inbox.quit;
          if (inbox.page) {
            if (page) SDL_DestroyTexture(page);
            page = TextureOf(renderer, *inbox.page, SDL_BLENDMODE_NONE);
            if (!painted) std::printf("picture %dx%d\n", inbox.page->width, inbox.page->height);
            std::fflush(stdout);
            painted = true;
            inbox.page.reset();
            redraw = true;
          }
          for (auto& [name, copy] : inbox.popups) {
            if (auto old = popups.find(name); old != popups.end()) SDL_DestroyTexture(old->second.first);
            if (copy) {
              if (!popups.count(name)) popup_order.push_back(name);
              popups[name] = {TextureOf(renderer, *copy, premultiplied), std::move(*copy)};
            } else {
              popups.erase(name);
              std::erase(popup_order, name);
            }
            redraw = true;
          }
          inbox.popups.clear();
          break;
      }
      if (!redraw) continue;
      SDL_SetRenderDrawColor(renderer, 255, 255, 255, 255);
      SDL_RenderClear(renderer);
      if (page) SDL_RenderCopy(renderer, page, nullptr, nullptr);
      for (uint32_t name : popup_order) {
        // The renderer counts the screen's pixels, the popup's place logical ones.
        const auto& [texture, copy] = popups[name];
        const int s = static_cast<int>(scale);
        const SDL_Rect place{copy.x * s, copy.y * s, copy.width / copy.scale * s, copy.height / copy.scale * s};
        SDL_RenderCopy(renderer, texture, nullptr, &place);
      }
      SDL_RenderPresent(renderer);
    }
    for (auto& [name, popup] : popups) SDL_DestroyTexture(popup.first);
    if (page) SDL_DestroyTexture(page);
    host.CloseBrowser(kWindowId);
    // The program is ours alone: it ends with its last browser, or is ended.
    if (host.program_pid() > 0 && !host.WaitProgramExit(std::chrono::seconds(10))) {
      kill(host.program_pid(), SIGTERM);
      if (!host.WaitProgramExit(std::chrono::seconds(10))) code = 1;
    }
  }
  host.Disconnect();
  std::error_code ignored;
  std::filesystem::remove_all(runtime, ignored);
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return code;
}
