#pragma once

#include <string>

namespace platform {

// Sends the window titled `title` (a top-level window or a child of a window manager's frame)
// one WM_COPYDATA client message carrying 16 zero bytes. Nothing is sent without a display or
// without such a window.
void PokeInstanceWindow(const std::string& title);

}  // namespace platform
