// The web process's end of its direct channel to the program. The process asks for the channel
// when its first page appears; each page then says over the engine's messages that it writes over
// the channel from now on, and reads what comes over it only once the program has answered the
// same way, so that nothing overtakes what the engine still carries.
#pragma once

#include <functional>

#include "common/process_message.h"

typedef struct _WebKitWebExtension WebKitWebExtension;
typedef struct _WebKitWebPage WebKitWebPage;
typedef struct _WebKitUserMessage WebKitUserMessage;

namespace renderer {

// What arrives for a page over the channel goes to `deliver`, as the engine's messages do.
using DeliverToPage = std::function<void(WebKitWebPage* page, const client::ProcessMessage& message)>;
void InitDirectChannel(WebKitWebExtension* extension, DeliverToPage deliver);

// A page appeared or has a new document: asks for the channel when the process has none yet, and
// joins the page to it.
void JoinDirectChannel(WebKitWebPage* page);
// Handles the channel's engine messages to the page; false for any other.
bool HandleChannelMessage(WebKitWebPage* page, WebKitUserMessage* message);
// To the program: over the channel once the page has joined it, the engine's way otherwise.
void SendToProgram(WebKitWebPage* page, const client::ProcessMessage& message);

}  // namespace renderer
