// A page's new window while its host decides where it goes: the engine needs the window's view at
// once (window.open returns it), so the view is made and parked, its first load held, until the host
// answers: in a window of the host's (the view moves into a browser of its own there), here (the
// asking browser goes to the address), or not at all.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>

namespace engine {

class Browser;

// The parked view for the engine (transfer none: the parking keeps it), after asking the host.
WebKitWebView* ParkPopup(Browser* opener, WebKitNavigationAction* action);
// The parked view of decision `id` for the host `owner`'s new browser (a reference is the caller's),
// and the process group of its opener; null when the decision was made already.
WebKitWebView* TakeParkedPopup(uint64_t id, int owner, int* process_group);
// The new browser holds the view now (`made`), or could not be made: the decision is made so.
void PopupAdopted(uint64_t id, int owner, bool made);

}  // namespace engine
