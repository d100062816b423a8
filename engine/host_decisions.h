// Decisions a browser's host makes instead of the program: navigations, new windows, permissions and
// downloads. While a host asks for a kind, the engine holds each such decision, tells the client
// (OnDecisionRequested) and acts on the answer; with none in time it does what it does unasked.
#pragma once

#include <glib-object.h>

#include <cstdint>
#include <functional>
#include <string>

#include "engine/browser.h"

typedef struct _WebKitNavigationAction WebKitNavigationAction;

namespace engine {

// kTabOut asks nothing: Tab past the page's ends gives the keyboard focus to the host.
enum class DecisionKind { kNavigation = 1, kNewWindow = 2, kPermission = 3, kDownload = 4, kTabOut = 5 };
constexpr uint32_t DecisionBit(DecisionKind kind) { return 1u << (static_cast<int>(kind) - 1); }

enum class NavigationCause { kOther = 0, kLink, kForm, kBackForward, kReload, kScript, kRedirect, kFormResubmit };
enum class PermissionKind {
  kNone = 0,
  kGeolocation,
  kNotifications,
  kCamera,
  kMicrophone,
  kCameraAndMicrophone,
  kClipboard,
  kScreen,
  kDeviceInfo,
  kOther
};
// kDefault: what the program does when nobody is asked.
enum class DecisionAnswer { kDefault = 0, kAllow, kRefuse, kOpenHere, kHostWindow, kSaveTo, kSaveDialog };

struct DecisionRequest {
  uint64_t id = 0;
  DecisionKind kind = DecisionKind::kNavigation;
  NavigationCause cause = NavigationCause::kOther;
  PermissionKind permission = PermissionKind::kNone;
  bool gesture = false;
  int64_t size = -1;
  std::string url, origin, mime_type, file_name;
};

// A download a host decided on, as it goes.
struct DownloadReport {
  enum class State { kProgress = 0, kFinished = 1, kFailed = 2 };
  uint64_t id = 0;
  State state = State::kProgress;
  int64_t received = 0, size = -1;
  std::string text;  // the path saved, or what failed
};

// Any thread. Only the browser's own host (its scheme owner) may answer; other answers, and answers
// to decisions already made, change nothing.
void AnswerDecision(int owner, uint64_t id, DecisionAnswer answer, const std::string& path);
// Any thread. The host is gone: its open decisions are made as if nobody had been asked.
void ForgetDecisionsOf(int owner);

// Engine-internal, UI thread. The address a navigation goes to; empty when it has none.
std::string RequestUri(WebKitNavigationAction* action);
// What the host is asked about a navigation or a new window of the browser's page.
DecisionRequest NavigationRequest(Browser* browser, DecisionKind kind, WebKitNavigationAction* action);
// Whether the browser's host decides this kind now.
bool HostDecides(Browser* browser, DecisionKind kind);
// Holds `held` (a reference is taken) until the answer, the host's timeout or the browser's close;
// `act` runs exactly once, with the answer (kDefault on timeout and when the host is gone, kRefuse
// when the browser closes first). Returns the request's id.
uint64_t AskHost(Browser* browser, DecisionRequest request, GObject* held,
                 std::function<void(DecisionAnswer answer, const std::string& path)> act);
// UI thread: the answer of the host `owner` acted on now.
void DecideNow(int owner, uint64_t id, DecisionAnswer answer);
// The browser is closing: what it still waits for is refused.
void RefuseDecisionsOf(Browser* browser);

}  // namespace engine
