// The browsers from their creation until their close has been reported, whoever else holds them.
// UI thread.
#pragma once

#include <cstddef>
#include <map>

#include "engine/browser.h"

namespace engine {

// By identifier.
std::map<int, BrowserRef>& LiveBrowsers();
// How many web processes show the pages of live browsers.
size_t LiveWebProcesses();

}  // namespace engine
