/*
 * Builds the test origin's pages from two providers behind one URL filter. Installation creates
 * the manager, has it filled on the engine's UI thread and gives the engine a handler that
 * forwards requests to it. The dump provider writes the request out as plain text, escapes that
 * text and wraps it in a small HTML page.
 */
#include "browser/request_dump_resource_provider.h"

#include "browser/binary_resource_provider.h"
#include "common/request_rewrite.h"
#include "engine/engine.h"

namespace cus_runner {
namespace {

// The dumped text comes from the request and would otherwise be read as markup. Going character by
// character keeps the added ampersands from being escaped again: "a<b&c" becomes "a&lt;b&amp;c".
std::string EscapeForPre(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string DumpRequest(const engine::ResourceRequest& request) {
  std::string dump = "URL: " + request.url + "\nMethod: " + request.method;
  if (!request.headers.empty()) {
    dump += "\nHeaders:";
    for (const auto& [name, value] : request.headers) dump += "\n\t" + name + ": " + value;
  }
  // The engine hands a body over as one stream: one bytes element.
  if (request.body) dump += "\nPost Data:\n\tBytes: " + (request.body->empty() ? "(empty)" : *request.body);
  return dump;
}

bool RequestDumpResourceProvider::OnRequest(client::ResourceManager::Request& request) {
  // Compares the whole filtered address; on false the manager asks the next provider.
  if (request.url != url_) return false;
  std::string page = "<html><body bgcolor=\"white\"><pre>" + EscapeForPre(DumpRequest(request.request)) +
                     "</pre></body></html>";
  request.response = engine::ResourceResponse{"text/html", std::move(page)};
  return true;
}

void SetupResources(std::shared_ptr<client::ResourceManager> resource_manager) {
  if (!engine::CurrentlyOnUIThread()) {
    // Runs itself again on the right thread; the captured reference keeps the manager alive until
    // then.
    engine::PostUITask([resource_manager] { SetupResources(resource_manager); });
    return;
  }
  resource_manager->SetUrlFilter(client::FilterTestOriginUrl);
  resource_manager->AddProvider(std::make_unique<RequestDumpResourceProvider>(client::kRequestDumpUrl), 0, "");
  resource_manager->AddProvider(std::make_unique<client::BinaryResourceProvider>(client::kTestOrigin), 100, "");
}

}  // namespace cus_runner

namespace client {

void InstallTestOriginResources() {
  auto manager = std::make_shared<ResourceManager>();
  cus_runner::SetupResources(manager);
  // The handler's copy of the pointer keeps the manager alive after this function returns.
  engine::SetTestOriginHandler([manager](const engine::ResourceRequest& request) { return manager->Handle(request); });
}

}  // namespace client
