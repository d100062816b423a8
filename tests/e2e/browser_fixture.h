// A running program with one connected host, an X client and a local HTTP server: the ground
// every browser test stands on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "harness.h"
#include "http_server.h"
#include "x11_client.h"

namespace harness {

using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;
using Frame = std::vector<uint8_t>;

inline const char kRedPage[] =
    "<html><head><title>Red page</title></head><body style='margin:0;background:#ff0000'></body></html>";

class BrowserFixture : public ::testing::Test {
 protected:
  BrowserFixture() : BrowserFixture([](const TestDir&) { return ProgramOptions{}; }) {}
  // The options may depend on the test's folder, which exists by the time they are asked for.
  explicit BrowserFixture(const std::function<ProgramOptions(const TestDir&)>& options)
      : program_(dir_, options(dir_)) {}

  void SetUp() override {
    ASSERT_TRUE(program_.WaitListening()) << program_.process().Stderr();
    host_ = std::make_unique<HostConnection>(program_.SocketPath());
    auto greeting = host_->WaitType(hostframe::kConnected);
    ASSERT_TRUE(greeting);
    connection_id_ = FrameReader(*greeting).connection_id();
    http_.Serve("/red.html", {"text/html", kRedPage});
  }

  // A failure seen only on a busy machine is hard to bring back: the program's last words come
  // with it.
  void TearDown() override {
    if (!HasFailure()) return;
    const std::string err = program_.process().Stderr();
    const size_t keep = 8192;
    std::printf("--- the program's stderr, last %zu of %zu bytes ---\n%s\n---\n", std::min(keep, err.size()),
                err.size(), err.substr(err.size() - std::min(keep, err.size())).c_str());
  }

  // Sends 101 for a new host window and waits for 102; returns the 102 frame.
  Frame CreateBrowser(HostConnection& host, uint32_t window_id, Window host_window, const std::string& url,
                      uint32_t developer_lock = 0, const std::string& query_name = "",
                      const std::string& cancel_name = "") {
    FrameWriter create(hostframe::kCreateBrowser);
    create.SetText(Field::kQueryFunction, query_name).SetText(Field::kCancelFunction, cancel_name);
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

  std::optional<Frame> WaitTitle(HostConnection& host, uint32_t window_id, const std::string& title,
                                 Clock::duration timeout = kDeadline) {
    return host.WaitFrame(
        [=](const FrameReader& f) {
          return f.type() == hostframe::kTitleChanged && f.GetU32(Field::kWindowId) == window_id &&
                 f.GetText(Field::kTitle) == title;
        },
        timeout);
  }

  bool Send(HostConnection& host, FrameWriter frame) { return host.Send(frame); }

  // Serves `html` at `path`, puts a browser showing it into a new host window and waits until the
  // page has loaded. Returns the host window.
  Window OpenPage(uint32_t window_id, const std::string& path, const std::string& html,
                  const std::string& query_name = "", const std::string& cancel_name = "") {
    http_.Serve(path, {"text/html", html});
    Window window = x_.CreateWindow("host", 40, 40, 400, 300);
    EXPECT_FALSE(CreateBrowser(*host_, window_id, window, http_.Url(path), 0, query_name, cancel_name).empty());
    EXPECT_TRUE(WaitLoad(*host_, window_id, 1));
    return window;
  }

  // The value of `script` in the window's page, as JSON (121 → 122); "(no answer)" when none came.
  std::string EvaluateJson(uint32_t window_id, const std::string& script) {
    FrameWriter ask(hostframe::kEvaluateScript);
    const uint32_t id = ++evaluate_id_;
    ask.Set(Field::kWindowId, window_id).Set(Field::kRequestId, id).SetText(Field::kScript, script);
    EXPECT_TRUE(host_->Send(ask));
    auto result = host_->WaitFrame(
        [&](const FrameReader& f) { return f.type() == hostframe::kScriptResult && f.GetU32(Field::kRequestId) == id; });
    return result ? FrameReader(*result).GetText(Field::kText) : "(no answer)";
  }

  // Sends command 113.
  void CallPageFunction(uint32_t window_id, const std::string& name, const std::string& argument, uint32_t mode) {
    FrameWriter call(hostframe::kCallPageFunction);
    call.Set(Field::kWindowId, window_id).SetText(Field::kFunctionName, name).SetText(Field::kArgument, argument);
    call.Set(Field::kMode, mode);
    EXPECT_TRUE(host_->Send(call));
  }

  // How often `text` appears in the program's error output so far.
  size_t CountStderr(const std::string& text) {
    std::string err = program_.process().Stderr();
    size_t count = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++count;
    return count;
  }

  // Waits for a line of the program's error output that contains `text`.
  bool WaitStderr(const std::string& text) {
    return WaitUntil([&] { return program_.process().Stderr().find(text) != std::string::npos; });
  }

  TestDir dir_;
  Program program_;
  XClient x_{SharedXServer().display()};
  HttpServer http_;
  std::unique_ptr<HostConnection> host_;
  uint32_t connection_id_ = 0;
  uint32_t evaluate_id_ = 0;
};

}  // namespace harness
