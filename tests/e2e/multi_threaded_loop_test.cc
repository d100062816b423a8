// Hosting with the engine on a thread of its own, where the main thread and the engine's thread
// see the host's window at different moments.
#include <gtest/gtest.h>

#include "harness.h"
#include "http_server.h"
#include "x11_client.h"

namespace harness {
namespace {

using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;

// A host that resizes its window as soon as it hears of the browser must find the browser at the
// new size: the size the program read before must not land after it.
TEST(MultiThreadedLoop, ResizeRightAfterCreationIsKept) {
  TestDir dir;
  ProgramOptions options;
  options.args = {"--start-from-trell", "--multi-threaded-message-loop"};
  Program program(dir, options);
  ASSERT_TRUE(program.WaitListening()) << program.process().Stderr();
  HostConnection host(program.SocketPath());
  ASSERT_TRUE(host.WaitType(hostframe::kConnected));
  HttpServer http;
  http.Serve("/blank.html", {"text/html", "<html><body></body></html>"});
  XClient x(SharedXServer().display());

  // The race is lost only some of the time; a few rounds make a fault all but certain to show.
  for (uint32_t id = 1; id <= 8; ++id) {
    SCOPED_TRACE("window " + std::to_string(id));
    Window window = x.CreateWindow("host", 0, 0, 300, 200);
    FrameWriter create(hostframe::kCreateBrowser);
    create.Set(Field::kWindowId, id).Set(Field::kParentWindow, window).SetText(Field::kUrl, http.Url("/blank.html"));
    ASSERT_TRUE(host.Send(create));
    auto created = host.WaitFrame([id](const FrameReader& f) {
      return f.type() == hostframe::kBrowserCreated && f.GetU32(Field::kWindowId) == id;
    });
    ASSERT_TRUE(created) << program.process().Stderr();
    x.Resize(window, 320 + id, 240 + id);
    // By the end of the page's load the engine's thread has long run whatever the program posted
    // to it on creation; what the browser's size is then, it stays.
    ASSERT_TRUE(host.WaitFrame([id](const FrameReader& f) {
      return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == id && f.GetU32(Field::kLoadPhase) == 1;
    }));
    Window browser_window = FrameReader(*created).GetU32(Field::kBrowserWindow);
    XClient::Geometry wanted{0, 0, static_cast<int>(320 + id), static_cast<int>(240 + id)};
    EXPECT_TRUE(WaitUntil([&] { return x.GetGeometry(browser_window) == wanted; }))
        << x.GetGeometry(browser_window).width << "x" << x.GetGeometry(browser_window).height;
  }
}

}  // namespace
}  // namespace harness
