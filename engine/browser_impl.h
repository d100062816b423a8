// What a browser keeps of its widgets, its page and its loads: the engine's files that serve one
// concept of a browser each share it; nothing outside engine/ sees it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "engine/browser.h"
#include "engine/direct_channel.h"
#include "engine/signal_connection.h"

namespace engine {

struct Browser::Impl {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Events of the host's window id older than this belong to an earlier window with that id.
  unsigned long watch_serial = 0;
  bool close_posted = false;
  // X's report that our window is gone, kept from GDK until the widgets are destroyed.
  std::vector<unsigned char> window_destroyed;
  std::string startup_url;
  bool created = false;
  bool first_load_done = false;
  bool load_failed = false;
  // Browsers made to share a web process have one group; the process itself, once a page in it
  // has told its id, is what counts.
  int process_group = 0;
  int web_process = 0;
  // Whose registered pairs apply to the page, and the page id the web processes know them by.
  int scheme_owner = 0;
  uint64_t owned_page = 0;
  // The address of the last load the host asked for, until its navigation is decided; and the
  // addresses of the latest navigations a person or the host asked for (frames navigate too, and
  // their decisions come in between).
  std::string host_navigation;
  std::deque<std::string> intended_navigations;
  // The host's load under way, until the main frame commits or fails, and whether it was started
  // again already (see OnLoadFailed).
  std::string host_load;
  bool host_load_restarted = false;
  std::chrono::steady_clock::time_point last_external_open{};
  bool state_known = false;
  bool is_loading = false, can_go_back = false, can_go_forward = false;
  ChannelLink channel;
  // The browser's handlers on its view, window and their parts, which take the browser itself as
  // their data: dropped as the close begins, and with the browser at the latest.
  SignalConnections signals;
  SignalConnections inspector_signals;
  // Find in page: what was looked for last, which match is selected (from 1), and who waits for
  // the engine's answer to each search, in order.
  std::string find_text;
  uint32_t find_options = 0;
  int find_matches = 0, find_current = 0;
  struct Accelerator {
    guint keyval;
    GdkModifierType modifiers;
    std::string text;
  };
  std::vector<Accelerator> accelerators;
  // The decisions the host makes (DecisionBit per kind), and how long it may take for each.
  uint32_t host_decisions = 0;
  int decision_timeout_ms = 10000;
  struct FindWaiting {
    bool step;       // to the next or previous match of the same text: the engine counts only that one
    bool backwards;  // a new text, from the end
    std::function<void(int matches, int current)> done;
  };
  std::deque<FindWaiting> find_waiting;
  bool find_connected = false;
  // On the main resources of sub-frame documents, each for as long as its resource lives.
  SignalConnections subframe_resource_signals;
  // An off-screen browser's window on the private display, as the display names it.
  uint32_t surface = 0;
  // The scale an off-screen browser's window is to be drawn at, the one WebKit has heard of, and
  // whether the first load waits for the two to meet.
  int off_screen_scale = 1;
  int view_scale = 1;
  bool first_load_waits_for_scale = false;
  // A load of the host's that WebKit has been asked for and has not yet begun.
  bool host_load_pending = false;
  // The host's address, waiting for another browser's load in the same web process to begin (see
  // shared_process_loads.h), and which wait it is.
  std::string held_load;
  unsigned hold_serial = 0;
};

inline BrowserRef Ref(Browser* browser) { return browser->shared_from_this(); }

// Loads the address a host asked for (the creation's, or a later one) in the browser's view.
void BeginHostLoad(Browser::Impl* impl, const std::string& url);

}  // namespace engine
