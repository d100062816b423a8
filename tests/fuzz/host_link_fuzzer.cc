// Feeds arbitrary bytes, cut into arbitrary reads, through the frame scanner and the command
// dispatch, the way a hostile host could.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "browser/ipc_srv_context.h"
#include "browser/main_context_impl.h"
#include "browser/main_message_loop_std.h"
#include "fake_pipe_server.h"
#include "recording_root_window_manager.h"
#include "zkcipc/host_frame.h"

namespace {

constexpr uint32_t kConnection = 5;

struct World {
  client::MainMessageLoopStd loop;
  testing_support::FakePipeServer server;
  std::unique_ptr<client::MainContextImpl> context;
  testing_support::RecordingRootWindowManager* manager = nullptr;

  World() {
    server.live = {kConnection};
    context = std::make_unique<client::MainContextImpl>(client::CommandLine(), true, nullptr);
    auto recording = std::make_unique<testing_support::RecordingRootWindowManager>();
    manager = recording.get();
    context->SetRootWindowManagerForTesting(std::move(recording));
    client::IPCSrvContext::GetInstance()->set_server(&server);
    client::IPCSrvContext::GetInstance()->set_delegate(context.get());
  }

  void RunPosted() {
    loop.PostTask([this] { loop.Quit(); });
    loop.Run();
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  world.manager->calls.clear();
  if (size == 0) return 0;
  uint32_t seed = data[0];
  ++data;
  --size;

  // The transport's buffer: kept tail first, new bytes after, never more than 64 KiB.
  std::vector<uint8_t> buffer;
  size_t at = 0;
  while (at < size) {
    seed = seed * 1103515245u + 12345u;
    size_t chunk = 1 + (seed >> 16) % 97;
    if (chunk > size - at) chunk = size - at;
    buffer.insert(buffer.end(), data + at, data + at + chunk);
    at += chunk;
    if (buffer.size() > hostframe::kMaxFrameSize) buffer.resize(hostframe::kMaxFrameSize);
    uint32_t keep = client::IPCSrvContext::GetInstance()->ScanFrames(kConnection, buffer.data(),
                                                                     static_cast<uint32_t>(buffer.size()));
    if (keep > buffer.size()) std::abort();
    buffer.erase(buffer.begin(), buffer.end() - keep);
    // A full buffer that keeps everything is where the transport drops the connection.
    if (buffer.size() == hostframe::kMaxFrameSize) buffer.clear();
  }
  world.RunPosted();

  // The dispatch must also survive any bytes handed to it as one frame.
  std::vector<uint8_t> frame(data, data + size);
  world.context->OnHostCommand(frame);
  return 0;
}
