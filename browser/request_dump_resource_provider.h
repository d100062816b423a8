// The test origin's request dump page, and the set-up of the resource manager that serves it.
#pragma once

#include <memory>
#include <string>

#include "browser/resource_manager.h"

namespace cus_runner {

// Answers exactly one address with a page showing the request: address, method, headers and
// what was posted.
class RequestDumpResourceProvider : public client::ResourceManager::Provider {
 public:
  explicit RequestDumpResourceProvider(std::string url) : url_(std::move(url)) {}
  bool OnRequest(client::ResourceManager::Request& request) override;

 private:
  std::string url_;
};

// "URL: ...\nMethod: ...\nHeaders:\n\t<name>: <value>...\nPost Data:\n\tBytes: ...".
std::string DumpRequest(const engine::ResourceRequest& request);

// The test origin's URL filter, the dump page (order 0) and the carried pages (order 100). May be
// called on any thread; the work happens on the engine's thread for requests.
void SetupResources(std::shared_ptr<client::ResourceManager> resource_manager);

}  // namespace cus_runner

namespace client {

// Sets up the process's test-origin pages and hands them to the engine.
void InstallTestOriginResources();

}  // namespace client
