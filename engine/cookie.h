// One cookie as the program and its hosts see it.
#pragma once

#include <cstdint>
#include <string>

namespace engine {

struct Cookie {
  std::string name, value, domain, path;  // UTF-8
  bool secure = false;
  bool httponly = false;
  bool has_expires = false;
  int64_t expires = 0;  // seconds since 1970-01-01 UTC
};

}  // namespace engine
