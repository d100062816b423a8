#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"

namespace client {

// The application object the engine calls back into; one subclass per process type.
class ClientApp : public engine::App {
 public:
  ClientApp() = default;
  ~ClientApp() override = default;

 protected:
  // Custom schemes whose cookies the engine should keep; this program adds none.
  std::vector<std::string> cookieable_schemes_;
};

}  // namespace client
