// The program's ends of the web processes' direct channels, on the engine's UI thread. A page's
// messages go over the channel of the web process it is in once both ends have said so over the
// engine's own messages (which keeps them in order across the switch); until then, and whenever
// that channel is gone, the engine's messages carry them.
#pragma once

#include <cstdint>
#include <memory>

#include "common/process_message.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserMessage WebKitUserMessage;

namespace engine {

class Browser;
struct ProgramChannel;

// A browser's side of its page's channel.
struct ChannelLink {
  std::weak_ptr<ProgramChannel> channel;
  uint64_t page_id = 0;
};

// Handles the channel's engine messages from the browser's page; false for any other message.
bool HandleChannelMessage(const std::shared_ptr<Browser>& browser, ChannelLink& link, WebKitWebView* view,
                          WebKitUserMessage* message);
// False when the page has no channel: the engine's messages carry it then. `page_id` is the
// view's page now; a page that moved to another web process has another.
bool SendOverChannel(ChannelLink& link, uint64_t page_id, const client::ProcessMessage& message);
// Delivers what the page's web process has already written, e.g. before its end is reported.
void DrainChannel(ChannelLink& link);
// The browser is closing: its page's frames are dropped from now on.
void LeaveChannel(ChannelLink& link);

}  // namespace engine
