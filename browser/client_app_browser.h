#pragma once

#include <set>
#include <string>

#include "browser/client_app.h"

namespace client {

// The browser process's application object: forces the program's fixed engine switches.
class ClientAppBrowser : public ClientApp {
 public:
  // Browser-process extensions; the program registers none.
  class Delegate {
   public:
    virtual ~Delegate() = default;
  };

  void OnBeforeCommandLineProcessing(const std::string& process_type, CommandLine& command_line) override;
  void OnContextInitialized() override;

 private:
  std::set<Delegate*> delegates_;
};

}  // namespace client
