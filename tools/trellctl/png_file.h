// PNG files of pictures, for trellctl shot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trellctl {

// Writes `rgba` (rows of width × 4 bytes: red, green, blue, alpha, not premultiplied) as an
// 8-bit RGBA PNG. False with `error` set when it cannot.
bool WritePng(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba,
              std::string* error);

}  // namespace trellctl
