// First loads of browsers that share a web process go one after another until WebKit has let the
// process in on the site. When the process's first page asks to go to a new site, WebKit tells the
// network process that this web process may act for that site, and lets the page go on only once
// the network process has heard it; a second page of the same process asking for the same site
// meanwhile is let go at once, and its request can reach the network process before that word
// does. The network process then ends the web process as an impostor, and WebKit reloads the first
// page elsewhere but leaves the second blank for good, telling no one. UI thread.
#pragma once

namespace engine {

class Browser;

// Whether `browser`'s first load must wait for another browser in its web process whose first
// navigation WebKit has not yet begun; the load then goes when that one has (or after a while, with a
// warning). Otherwise the browser's own first navigation is counted as undecided from here on.
bool HoldFirstLoadForSharedProcess(Browser* browser);
// `browser`'s first navigation has begun (`began`: every load held for it goes), or failed or will
// never be (one held load goes, and is the next to wait for).
void FirstNavigationSettled(Browser* browser, bool began);

}  // namespace engine
