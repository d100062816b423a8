#pragma once

#include <cstdint>
#include <string>

namespace engine {

// A CSS colour ("red", "#336699", "rgba(0,0,0,0.5)") as ARGB; false when it does not parse.
bool ParseCssColor(const std::string& text, uint32_t* argb);

}  // namespace engine
