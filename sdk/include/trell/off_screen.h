// Off-screen browsers for a host: made with Host::CreateOffScreenBrowser, their pictures heard
// through Host::OnPicture with the pixels mapped (the host connects the frame socket and maps the
// pools itself), their input sent with OffScreenPointer, OffScreenKey and OffScreenText.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "trell/host_frames.h"

namespace trell {

struct OffScreenBrowserParams {
  uint32_t window_id = 0;           // the host's own id for the browser, as for CreateBrowser
  uint32_t width = 800, height = 600;  // logical pixels
  uint32_t scale = 1;               // buffer pixels per logical pixel: 1 or 2
  uint32_t frame_rate = 0;          // pictures a second at most; 0: the program's default
  std::string url;
  bool developer = false;
};

struct DamageRect {
  int32_t x = 0, y = 0, width = 0, height = 0;  // buffer pixels
};

// One picture of a browser, of one of its popups (a select's list, a menu) to draw over it, or of
// the cursor its page wants over it.
// The pixels are readable during the callback only: the buffer goes back to the browser after it.
struct Picture {
  uint32_t window_id = 0, browser_id = 0;
  uint32_t popup = 0;    // 0: the browser's own picture; else the popup's (gone with OnOffScreenPopupGone)
  bool cursor = false;   // the cursor to show over the browser; of width 0: none shown
  int32_t x = 0, y = 0;  // a popup's place in its browser, logical pixels; a cursor's hot spot
  // Rows of `stride` bytes; each pixel a 32-bit word in the machine's order, 0xAARRGGBB with the
  // colour premultiplied by alpha (Argb8888), or alpha unused (Xrgb8888).
  const uint8_t* pixels = nullptr;
  uint32_t width = 0, height = 0, stride = 0;  // buffer pixels: the logical size times `scale`
  PixelFormat format{};
  uint32_t scale = 1;
  int64_t sequence = 0;
  std::vector<DamageRect> damage;  // what changed since the browser's previous picture

  uint32_t At(uint32_t px, uint32_t py) const {
    uint32_t word;
    std::memcpy(&word, pixels + static_cast<size_t>(py) * stride + static_cast<size_t>(px) * 4, 4);
    return word;
  }
};

}  // namespace trell
