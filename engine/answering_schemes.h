// Schemes a host answers itself: every request of its browsers to a (scheme, domain) pair it
// registered reaches it, with method, address, headers and body, and the page gets what the host
// answers (status, headers, the body as it comes) or the failure it names. UI thread unless said.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/request_hooks.h"

namespace engine {

struct AnsweredRequest {
  uint64_t id = 0;          // the program's, for the answer
  int owner = 0;            // whose pair it fell under
  int browser_id = 0;       // 0 when no live browser asked
  ResourceRequest request;
};
// Hears each request of the owner's pairs, on the UI thread.
using AnsweringHandler = std::function<void(const AnsweredRequest& request)>;

// Any thread. False, and nothing registered, for a scheme the engine itself loads (http, https,
// file, data, about, blob, ...), which cannot be answered this way. A later registration of the
// same pair by the same owner replaces the earlier one; an empty domain stands for every domain.
bool RegisterAnsweringScheme(int owner, const std::string& scheme, const std::string& domain,
                             AnsweringHandler handler);
// Any thread. Every pair of the owner ends, and every request of its not yet answered whole fails.
void ClearAnsweringSchemes(int owner);

// Any thread; answers of an owner to a request that is not its own, or no longer waits, do nothing.
// The answer's start: status and headers ("Content-Type" among them, else the engine guesses).
void RespondHead(int owner, uint64_t id, int status, std::vector<std::pair<std::string, std::string>> headers);
// A piece of the body; `last` ends it (also with no bytes).
void RespondData(int owner, uint64_t id, std::string bytes, bool last);
// Fails the request, as the page sees a network failure; after the head it cuts the body short.
void RespondFail(int owner, uint64_t id, int error_code, const std::string& message);

}  // namespace engine
