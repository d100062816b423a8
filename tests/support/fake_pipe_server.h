// A pipe server without sockets: knows a set of live connections and records what is sent.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zkcipc/zkcipc.h"

namespace testing_support {

class FakePipeServer : public INamedPipeServer {
 public:
  std::set<ZKC_HANDLE> live;
  std::map<ZKC_HANDLE, std::vector<std::vector<uint8_t>>> sent;

  void Release() override {}
  CNamedPipe* Start(const char*, INamedPipeEvent*, int) override { return nullptr; }
  CNamedPipe* StartW(const wchar_t*, INamedPipeEvent*, int) override { return nullptr; }
  int IsRunning() override { return 1; }
  int Stop() override { return 1; }
  int GetPipeCount() override { return static_cast<int>(live.size()); }
  // The host link only tests FindPipe for presence.
  INamedPipe* FindPipe(ZKC_HANDLE handle) override {
    return live.count(handle) ? reinterpret_cast<INamedPipe*>(this) : nullptr;
  }
  void RemovePipe(ZKC_HANDLE handle) override { live.erase(handle); }
  void For_Each_NamedPipe(INamedPipeServerRoutine*) override {}
  // Cut into frames by their size field, as a host reads the stream: one send may carry several.
  int SendToPipe(ZKC_HANDLE handle, const char* data, uint32_t length) override {
    if (!live.count(handle)) return 0;
    ++sends[handle];
    while (length > 0) {
      uint32_t size = length;
      if (length >= 4) std::memcpy(&size, data, 4);
      if (size == 0 || size > length) size = length;
      sent[handle].emplace_back(data, data + size);
      data += size;
      length -= size;
    }
    return 1;
  }
  std::map<ZKC_HANDLE, int> sends;
  int UseCallerLoop() override { return 0; }
  int GetEventFd() override { return -1; }
  int DispatchEvents() override { return 0; }
  uint32_t GetQueuedBytes(ZKC_HANDLE) override { return 0; }
};

}  // namespace testing_support
