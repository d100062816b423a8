#pragma once

typedef struct _WebKitWebExtension WebKitWebExtension;
typedef struct _WebKitScriptWorld WebKitScriptWorld;
typedef struct _WebKitWebPage WebKitWebPage;
typedef struct _WebKitFrame WebKitFrame;

namespace renderer {

// Console messages with the place they came from, sent to the UI process on the engine's own
// channel. WebKit's console signal carries neither source nor line for console calls, so each
// frame's console methods note their caller before they do their usual work.
void InstallConsoleBridge(WebKitWebExtension* extension, WebKitScriptWorld* world, WebKitWebPage* page,
                          WebKitFrame* frame);
// Messages the engine raises itself (script errors, network errors), which do carry their place.
void ConnectConsoleMessages(WebKitWebPage* page);

}  // namespace renderer
