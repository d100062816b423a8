// Browsers in host windows, end to end: the real program, WebKit, Xvfb and a host that speaks
// the wire format.
#include <gtest/gtest.h>

#include <csignal>

#include "harness.h"
#include "http_server.h"
#include "x11_client.h"

namespace harness {
namespace {

using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;
using Frame = std::vector<uint8_t>;

const char kRedPage[] =
    "<html><head><title>Red page</title></head><body style='margin:0;background:#ff0000'></body></html>";

class BrowserHostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program_.WaitListening()) << program_.process().Stderr();
    host_ = std::make_unique<HostConnection>(program_.SocketPath());
    auto greeting = host_->WaitType(hostframe::kConnected);
    ASSERT_TRUE(greeting);
    connection_id_ = FrameReader(*greeting).connection_id();
    http_.Serve("/red.html", {"text/html", kRedPage});
  }

  // Sends 101 for a new host window and waits for 102; returns the 102 frame.
  Frame CreateBrowser(HostConnection& host, uint32_t window_id, Window host_window, const std::string& url,
                      uint32_t developer_lock = 0) {
    FrameWriter create(hostframe::kCreateBrowser);
    create.Set(Field::kWindowId, window_id).Set(Field::kParentWindow, host_window);
    create.Set(Field::kLeft, 10).Set(Field::kTop, 20).Set(Field::kRight, 410).Set(Field::kBottom, 320);
    create.Set(Field::kDeveloperLock, developer_lock).SetText(Field::kUrl, url);
    EXPECT_TRUE(host.Send(create));
    auto created = host.WaitFrame([window_id](const FrameReader& f) {
      return f.type() == hostframe::kBrowserCreated && f.GetU32(Field::kWindowId) == window_id;
    });
    EXPECT_TRUE(created) << program_.process().Stderr();
    return created ? *created : Frame();
  }

  // Waits for a load event of the window with the given phase (and error code when given).
  std::optional<Frame> WaitLoad(HostConnection& host, uint32_t window_id, uint32_t phase,
                                std::optional<int> error = std::nullopt) {
    return host.WaitFrame([=](const FrameReader& f) {
      return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == window_id &&
             f.GetU32(Field::kLoadPhase) == phase && (!error || f.GetI32(Field::kErrorCode) == *error);
    });
  }

  std::optional<Frame> WaitTitle(HostConnection& host, uint32_t window_id, const std::string& title) {
    return host.WaitFrame([=](const FrameReader& f) {
      return f.type() == hostframe::kTitleChanged && f.GetU32(Field::kWindowId) == window_id &&
             f.GetText(Field::kTitle) == title;
    });
  }

  bool Send(HostConnection& host, FrameWriter frame) { return host.Send(frame); }

  TestDir dir_;
  Program program_{dir_};
  XClient x_{SharedXServer().display()};
  HttpServer http_;
  std::unique_ptr<HostConnection> host_;
  uint32_t connection_id_ = 0;
};

TEST_F(BrowserHostingTest, BrowserBecomesAChildFillingTheHostWindow) {
  Window host_window = x_.CreateWindow("host", 0, 0, 400, 300, /*map=*/false);
  Frame created = CreateBrowser(*host_, 7, host_window, http_.Url("/red.html"));
  ASSERT_FALSE(created.empty());
  FrameReader f(created);
  EXPECT_EQ(created.size(), 36u);
  EXPECT_EQ(f.connection_id(), connection_id_);
  EXPECT_EQ(f.GetU32(Field::kWindowId), 7u);
  EXPECT_GE(f.GetU32(Field::kBrowserId), 1u);
  Window browser_window = f.GetU32(Field::kBrowserWindow);
  auto children = x_.Children(host_window);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0], browser_window);
  EXPECT_TRUE(WaitUntil([&] { return x_.GetGeometry(browser_window) == XClient::Geometry{0, 0, 400, 300}; }))
      << x_.GetGeometry(browser_window).width << "x" << x_.GetGeometry(browser_window).height;
  EXPECT_TRUE(WaitUntil([&] { return x_.IsShown(host_window); })) << "the host window is shown";
}

TEST_F(BrowserHostingTest, LocalPageLoadsWithItsNotificationsAndPaints) {
  Window host_window = x_.CreateWindow("host", 0, 0, 400, 300);
  Frame created = CreateBrowser(*host_, 1, host_window, http_.Url("/red.html"));
  ASSERT_FALSE(created.empty());
  uint32_t browser_id = FrameReader(created).GetU32(Field::kBrowserId);

  auto started = WaitLoad(*host_, 1, 0);
  ASSERT_TRUE(started);
  EXPECT_EQ(FrameReader(*started).GetText(Field::kUrl), http_.Url("/red.html"));
  EXPECT_EQ(FrameReader(*started).GetI32(Field::kErrorCode), 0);
  auto address = host_->WaitFrame([&](const FrameReader& r) {
    return r.type() == hostframe::kAddressChanged && r.GetText(Field::kUrl) == http_.Url("/red.html");
  });
  ASSERT_TRUE(address);
  EXPECT_EQ(FrameReader(*address).GetU32(Field::kBrowserId), browser_id);
  ASSERT_TRUE(WaitTitle(*host_, 1, "Red page"));
  auto loading = host_->WaitFrame([](const FrameReader& r) {
    return r.type() == hostframe::kLoadingState && r.GetU32(Field::kIsLoading) == 1;
  });
  ASSERT_TRUE(loading);
  EXPECT_EQ(FrameReader(*loading).GetU32(Field::kCanGoBack), 0u);
  auto finished = WaitLoad(*host_, 1, 1);
  ASSERT_TRUE(finished);
  EXPECT_EQ(FrameReader(*finished).GetI32(Field::kErrorCode), 0);
  EXPECT_TRUE(host_->WaitFrame([](const FrameReader& r) {
    return r.type() == hostframe::kLoadingState && r.GetU32(Field::kIsLoading) == 0;
  }));
  EXPECT_TRUE(WaitUntil([&] { return x_.PixelAt(host_window, 200, 150) == 0xFF0000; }))
      << std::hex << x_.PixelAt(host_window, 200, 150);
}

}  // namespace
}  // namespace harness
