// One web process started ahead of need, so that a browser of a new site does not wait for a
// process launch: a hidden view with an empty page holds it until a new view is made beside it.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

namespace engine {

// Starts the warm process unless one is there already. UI thread only.
void StartWarmProcess();
// A new view in the warm process, which stops being warm (the next start makes another); null
// when there is none.
WebKitWebView* NewViewInWarmProcess(WebKitSettings* settings);
// The browser of `taker` has its process up: a warm view it took while that process was starting
// is no longer needed to keep it. (One whose browser closed first goes when the process reports.)
void LetGoOfWarmViewFor(WebKitWebView* taker);
// Ends the warm process, if any; before the context goes.
void StopWarmProcess();
// Whether the warm process has reported that it is up.
bool WarmProcessStarted();
// Runs `task` from a task of its own once no warm process is starting: at once when none is.
void AfterWarmProcessStarted(std::function<void()> task);

}  // namespace engine
