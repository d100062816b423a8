// The web origin of an address, serialised as pages see it (`location.origin`).
#pragma once

#include <string>
#include <string_view>

namespace client {

// "scheme://host[:port]" with the scheme and host in lower case and a scheme's default port left out;
// "file://" for local files; the origin of the address inside a blob: address; "null" for every
// address without a host of its own (about:, data:, one that does not parse).
std::string OriginOf(std::string_view url);

}  // namespace client
