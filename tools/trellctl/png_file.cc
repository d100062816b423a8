/*
 * Reads a PNG's dimensions from its leading bytes without decoding the image, and separately
 * writes a byte buffer to disk.
 */
#include "png_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace trellctl {

bool PngSize(std::string_view png, uint32_t* width, uint32_t* height) {
  // The signature, then the header chunk first of all: length 13, "IHDR", width, height.
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  // 33 bytes is the signature (8) plus a whole IHDR chunk: length 4, type 4, data 13, CRC 4.
  if (png.size() < 33 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR") return false;
  // Big-endian: 00 00 05 00 gives 1280. The uint8_t casts stop bytes over 0x7F sign-extending.
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24 | static_cast<uint8_t>(png[at + 1]) << 16 |
           static_cast<uint8_t>(png[at + 2]) << 8 | static_cast<uint8_t>(png[at + 3]);
  };
  *width = u32(16);
  *height = u32(20);
  return *width > 0 && *height > 0;
}

bool WriteFileBytes(const std::string& path, std::string_view bytes, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Flushing here surfaces errors the destructor would swallow.
  if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace trellctl
