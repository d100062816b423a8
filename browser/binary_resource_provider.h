// The test origin's named pages, looked up in the program's own table of carried resources.
#pragma once

#include <cstddef>
#include <string>

#include "browser/resource_manager.h"

namespace client {

// The id of a named page, 0 for a name outside the table.
int FindBinaryResourceId(const std::string& name);

struct BinaryResource {
  const unsigned char* data = nullptr;
  size_t size = 0;
};
// The bytes the program carries for `id`; false when it carries none (the program carries no
// page of its own, so this is false for every id).
bool LoadBinaryResourceBytes(int id, BinaryResource* resource);

class BinaryResourceProvider : public ResourceManager::Provider {
 public:
  explicit BinaryResourceProvider(std::string url_path) : url_path_(std::move(url_path)) {}
  bool OnRequest(ResourceManager::Request& request) override;

 private:
  std::string url_path_;
};

}  // namespace client
