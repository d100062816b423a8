#pragma once

#include <memory>
#include <set>

#include "common/client_app.h"

typedef struct _WebKitWebExtension WebKitWebExtension;

namespace client {

// The web process's application object; its delegates see every page and script context.
class ClientAppRenderer : public ClientApp {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
  };

  explicit ClientAppRenderer(WebKitWebExtension* extension);

  WebKitWebExtension* extension() const { return extension_; }

 private:
  WebKitWebExtension* extension_;
  std::set<std::unique_ptr<Delegate>> delegates_;
};

}  // namespace client
