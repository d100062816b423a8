// PNG files of pages, for trellctl shot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trellctl {

// The width and height a PNG's header gives; false when `png` is no PNG.
bool PngSize(std::string_view png, uint32_t* width, uint32_t* height);

// Writes `bytes` to `path`, replacing what was there. False with `error` set when it cannot.
bool WriteFileBytes(const std::string& path, std::string_view bytes, std::string* error);

}  // namespace trellctl
