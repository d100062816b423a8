#include "png_file.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace trellctl {
namespace {

void PutU32(std::string& out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

void Chunk(std::string& out, const char type[4], const std::string& data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  PutU32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

bool WritePng(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba,
              std::string* error) {
  const size_t row = static_cast<size_t>(width) * 4;
  if (width == 0 || height == 0 || rgba.size() != row * height) {
    *error = "no picture to write";
    return false;
  }
  // Each row behind its filter byte (0: none).
  std::string raw;
  raw.reserve((row + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(rgba.data() + y * row), row);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    *error = "cannot compress the picture";
    return false;
  }
  packed.resize(packed_size);
  std::string header;
  PutU32(header, width);
  PutU32(header, height);
  header += std::string{8, 6, 0, 0, 0};  // 8 bits, RGBA, deflate, no filter method, not interlaced
  std::string file = "\x89PNG\r\n\x1a\n";
  Chunk(file, "IHDR", header);
  Chunk(file, "IDAT", packed);
  Chunk(file, "IEND", "");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out || !out.write(file.data(), static_cast<std::streamsize>(file.size())) || !out.flush()) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace trellctl
