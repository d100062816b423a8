#pragma once

typedef struct _WebKitWebPage WebKitWebPage;
typedef struct _WebKitFrame WebKitFrame;

namespace client {

class ClientAppRenderer;

// Watches focus changes of a frame's document from an isolated script world, so that pages can
// neither see nor disturb it, and tells the application whether the focused element is editable.
void InstallFocusReporter(ClientAppRenderer* app, WebKitWebPage* page, WebKitFrame* frame);

}  // namespace client
