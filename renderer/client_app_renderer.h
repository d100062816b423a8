#pragma once

#include <memory>
#include <set>

#include "common/process_message.h"

typedef struct _WebKitWebExtension WebKitWebExtension;
typedef struct _WebKitWebPage WebKitWebPage;
typedef struct _WebKitFrame WebKitFrame;
typedef struct _JSCContext JSCContext;

namespace client {

// The web process's application object: hands every page and script-context event to its
// delegates, in a fixed way. The engine's application callbacks are the browser process's alone.
class ClientAppRenderer {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnWebKitInitialized(ClientAppRenderer*) {}
    virtual void OnContextCreated(ClientAppRenderer*, WebKitWebPage*, WebKitFrame*, JSCContext*) {}
    virtual void OnContextReleased(ClientAppRenderer*, WebKitWebPage*, WebKitFrame*, JSCContext*) {}
    // `editable` says whether the newly focused element takes text; no element counts as not.
    virtual void OnFocusedNodeChanged(ClientAppRenderer*, WebKitWebPage*, bool /*editable*/) {}
    virtual bool OnProcessMessageReceived(ClientAppRenderer*, WebKitWebPage*, const ProcessMessage&) { return false; }
  };

  using DelegateSet = std::set<std::unique_ptr<Delegate>>;

  explicit ClientAppRenderer(WebKitWebExtension* extension);
  WebKitWebExtension* extension() const { return extension_; }

  void OnWebKitInitialized();
  void OnContextCreated(WebKitWebPage* page, WebKitFrame* frame, JSCContext* context);
  void OnContextReleased(WebKitWebPage* page, WebKitFrame* frame, JSCContext* context);
  void OnFocusedNodeChanged(WebKitWebPage* page, bool editable);
  bool OnProcessMessageReceived(WebKitWebPage* page, const ProcessMessage& message);

 private:
  // The web process's delegates; defined beside them (client_app_delegates.cc), so that this class
  // knows only their interface.
  static void CreateDelegates(DelegateSet& delegates);

  WebKitWebExtension* extension_;
  DelegateSet delegates_;
};

}  // namespace client
