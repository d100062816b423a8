// The page's `trell` object: messages between a page's frames and the browser's host.
//   trell.postMessage(value)   the value as JSON to the host
//   await trell.request(value) the same, and the host's answer (or its refusal, thrown)
//   trell.onmessage / addEventListener('message', ...)   what the host posts (main frame only)
// Whether a frame may talk to its host is the program's decision (the host's rule per browser);
// every frame of the page's own world has the object.
#pragma once

#include <cstdint>

#include "common/process_message.h"

typedef struct _WebKitWebExtension WebKitWebExtension;
typedef struct _WebKitWebPage WebKitWebPage;
typedef struct _WebKitFrame WebKitFrame;
typedef struct _JSCContext JSCContext;

namespace renderer {

// A message the page may send is at most this long as JSON; a longer one throws a RangeError.
inline constexpr size_t kMaxTrellMessageBytes = 64u << 20;

void InstallTrell(WebKitWebExtension* extension, WebKitWebPage* page, WebKitFrame* frame, JSCContext* context);
void ReleaseTrell(JSCContext* context);
// A host's message, answer or refusal for the page: true when `message` was one.
bool DeliverTrell(WebKitWebPage* page, const client::ProcessMessage& message);

}  // namespace renderer
