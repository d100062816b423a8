// The host link inside the program: the scanner cutting frames out of the stream, the dispatch of
// each command type, and the notification frames written back.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "browser/ipc_srv_context.h"
#include "browser/main_context_impl.h"
#include "browser/main_message_loop_std.h"
#include "fake_pipe_server.h"
#include "recording_root_window_manager.h"
#include "zkcipc/host_frame.h"

namespace client {
namespace {

using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;
using Bytes = std::vector<uint8_t>;

// Keeps a copy of each frame and each state change in order of arrival, so that a test can compare
// them after the loop has run.
class RecordingDelegate : public IPCSrvContext::Delegate {
 public:
  std::vector<Bytes> frames;
  std::vector<std::pair<uint32_t, int>> states;
  void OnConnectionStateChanged(uint32_t connection_id, const int& connected) override {
    states.emplace_back(connection_id, connected);
  }
  int OnHostCommand(const Bytes& frame) override {
    frames.push_back(frame);
    return 0;
  }
};

// The program's singleton routine, pointed at a fake server and a recording delegate, with a
// main loop whose posted dispatches the test runs.
class HostLinkFixture : public ::testing::Test {
 protected:
  // The routine is a singleton shared by all tests in the process, so each test plugs in its own
  // server and delegate and TearDown takes them out again. `live` lists the connections the fake
  // server treats as open.
  void SetUp() override {
    routine_ = IPCSrvContext::GetInstance();
    routine_->set_server(&server_);
    routine_->set_delegate(&delegate_);
    server_.live = {kConnection, kOther};
  }
  void TearDown() override {
    // Ends the turn while a server is still set, so that frames held back by one test do not leak
    // into the next. The pointers are cleared afterwards because the singleton outlives the
    // fixture's members.
    routine_->EndTurn();
    routine_->set_delegate(nullptr);
    routine_->set_server(nullptr);
  }

  // Runs every dispatch posted so far.
  void RunPosted() {
    // The quit task is queued behind the dispatches already posted, so they run before the loop
    // stops.
    loop_.PostTask([this] { loop_.Quit(); });
    loop_.Run();
  }

  // Feeds `chunks` the way the transport does: kept tail first, then the new bytes.
  void Feed(const std::vector<Bytes>& chunks, uint32_t connection = kConnection) {
    for (const Bytes& chunk : chunks) {
      tail_.insert(tail_.end(), chunk.begin(), chunk.end());
      // ScanFrames returns how many bytes at the end of the buffer it could not use yet. Those
      // stay in `tail_` and everything before them is dropped, whether it was dispatched or
      // skipped as garbage.
      uint32_t keep = routine_->ScanFrames(connection, tail_.data(), static_cast<uint32_t>(tail_.size()));
      // A larger count would put the erase below before the start of the buffer.
      ASSERT_LE(keep, tail_.size());
      tail_.erase(tail_.begin(), tail_.end() - keep);
    }
  }

  static constexpr uint32_t kConnection = 41;
  static constexpr uint32_t kOther = 42;
  MainMessageLoopStd loop_;
  testing_support::FakePipeServer server_;
  RecordingDelegate delegate_;
  IPCSrvContext* routine_ = nullptr;
  // Bytes left over from the last scan. There is one buffer for all connections, so a test that
  // changes connection should start with it empty.
  Bytes tail_;
};

Bytes Frame(uint32_t window_id, uint32_t connection_in_frame = 999) {
  FrameWriter writer(hostframe::kLoadUrl, connection_in_frame);
  writer.Set(Field::kWindowId, window_id).SetText(Field::kUrl, "http://w" + std::to_string(window_id) + "/");
  return writer.Take();
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// A bare 20-byte header with the right magic, which makes the size word the thing the scanner has
// to judge. Everything after the magic stays zero.
Bytes WithSize(uint32_t size) {
  Bytes b(20, 0);
  hostframe::StoreU32(b.data(), size);
  hostframe::StoreU32(b.data() + 4, hostframe::kMagic);
  return b;
}

// A stream cut into reads, with what should come out of it. Each element of `reads` is one arrival
// from the transport, so the same bytes can be tried whole or split at an awkward place.
struct ScanCase {
  const char* name;
  std::vector<Bytes> reads;
  std::vector<uint32_t> dispatched_windows;  // in order
  size_t tail;                               // bytes kept at the end
  friend void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }
};

class ScannerTest : public HostLinkFixture, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScannerTest, DispatchesWholeFramesInStreamOrder) {
  const ScanCase& c = GetParam();
  Feed(c.reads);
  // Scanning just posts the dispatches; the delegate sees the frames when the loop runs.
  RunPosted();
  std::vector<uint32_t> windows;
  for (const Bytes& f : delegate_.frames) {
    FrameReader r(f);
    windows.push_back(r.GetU32(Field::kWindowId));
    EXPECT_EQ(r.connection_id(), kConnection) << "the arriving connection replaces what the host wrote";
    Bytes expected = Frame(r.GetU32(Field::kWindowId));
    // The connection id is the word at offset 8. Patching it into a freshly built frame gives the
    // exact bytes the delegate should have received.
    hostframe::StoreU32(expected.data() + 8, kConnection);
    EXPECT_EQ(f, expected) << "dispatched unchanged but for the connection id";
  }
  EXPECT_EQ(windows, c.dispatched_windows);
  EXPECT_EQ(tail_.size(), c.tail);
}

const Bytes kA = Frame(1);
const Bytes kB = Frame(2);

// A frame start is recognised by its size word and magic, 8 bytes together, so up to 7 trailing
// bytes may still be the beginning of one and have to be kept. That is why 100 bytes of garbage
// leave a tail of 7. Past that point a frame waits until it is whole: 40 of the 42 bytes of kB
// stay in the tail. A size of 19 is one less than the header itself, so that header is skipped and
// the scan finds kA behind it.
INSTANTIATE_TEST_SUITE_P(
    HostLink, ScannerTest,
    ::testing::Values(
        ScanCase{"TwoFramesInOneRead", {Cat({kA, kB})}, {1, 2}, 0},
        ScanCase{"FrameSplitAcrossTwoReads", {Slice(kA, 0, 30), Slice(kA, 30, kA.size())}, {1}, 0},
        ScanCase{"SplitInsideTheHeader", {Slice(kA, 0, 5), Slice(kA, 5, kA.size())}, {1}, 0},
        ScanCase{"ThreeGarbageBytesBeforeAFrame", {Cat({Bytes{0xde, 0xad, 0xbe}, kA})}, {1}, 0},
        ScanCase{"SizeZeroIsGarbage", {Cat({WithSize(0), kA})}, {1}, 0},
        ScanCase{"SizeBelowTheHeaderIsGarbage", {Cat({WithSize(19), kA})}, {1}, 0},
        ScanCase{"SizeBeyondTheBufferIsGarbage", {Cat({WithSize(65537), kA})}, {1}, 0},
        ScanCase{"ShortTailIsKept", {Cat({kA, Slice(kB, 0, 6)})}, {1}, 6},
        ScanCase{"ShortTailCompletesLater", {Cat({kA, Slice(kB, 0, 6)}), Slice(kB, 6, kB.size())}, {1, 2}, 0},
        ScanCase{"IncompleteFrameWaits", {Cat({kA, Slice(kB, 0, 40)})}, {1}, 40},
        ScanCase{"OnlyGarbage", {Bytes(100, 0x55)}, {}, 7}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame is scanned while its connection is open and the connection goes away before the loop
// runs. Whether it is still live therefore has to be checked at dispatch, not just when the frame
// is cut out of the stream.
TEST_F(HostLinkFixture, FrameOfAConnectionGoneBeforeDispatchIsDropped) {
  Feed({kA});
  server_.live.erase(kConnection);
  RunPosted();
  EXPECT_TRUE(delegate_.frames.empty());
}

// A lone notification must not wait; a burst to one host goes in few writes, whole and in order,
// and does not hold back another host's first frame.
TEST_F(HostLinkFixture, AConnectionsFirstFrameInATurnLeavesAtOnceTheRestWhenTheTurnEnds) {
  // The window id serves as a sequence number, so that order and completeness can be checked after
  // the burst.
  auto frame = [](uint32_t connection, uint32_t n) {
    FrameWriter w(hostframe::kPageCall, connection);
    w.Set(Field::kWindowId, n);
    return w.bytes();
  };
  ASSERT_TRUE(routine_->Send(kConnection, frame(kConnection, 0)));
  EXPECT_EQ(server_.sent[kConnection].size(), 1u) << "the first frame is sent at once";
  // 199 more frames in the same turn. The loop does not run in between, so whatever leaves here
  // was pushed out by the batch limit and not by the end of the turn.
  for (uint32_t n = 1; n < 200; ++n) ASSERT_TRUE(routine_->Send(kConnection, frame(kConnection, n)));
  ASSERT_TRUE(routine_->Send(kOther, frame(kOther, 0)));
  EXPECT_EQ(server_.sent[kOther].size(), 1u) << "another host's first frame does not wait behind the burst";
  EXPECT_LT(server_.sent[kConnection].size(), 200u) << "the rest wait for the turn's end";
  EXPECT_GT(server_.sent[kConnection].size(), 1u) << "a batch past the limit does not wait";
  // The turn ends when the loop comes round.
  RunPosted();
  const auto& frames = server_.sent[kConnection];
  ASSERT_EQ(frames.size(), 200u);
  for (uint32_t n = 0; n < 200; ++n) EXPECT_EQ(FrameReader(frames[n]).GetU32(Field::kWindowId), n);
  // `sent` holds single frames while `sends` counts the writes that carried them: 200 frames have
  // to fit in fewer than 10 writes.
  EXPECT_LT(server_.sends[kConnection], 10) << "one write per batch, not per frame";
  // The next turn's first frame leaves at once again.
  ASSERT_TRUE(routine_->Send(kConnection, frame(kConnection, 200)));
  EXPECT_EQ(server_.sent[kConnection].size(), 201u);
}

// Served from the main loop by a real transport: a loop run while a host's frame is handled (a
// modal dialog, say) is handed no further frames and does not find the transport ready over and
// over; the next frame is handled, in order, once the first one's handling returns.
TEST_F(HostLinkFixture, ALoopRunWhileAFrameIsHandledTakesNoFurtherFrames) {
  // A writable array, because mkdtemp replaces the X's in place.
  char runtime[] = "/tmp/host-link-test-XXXXXX";
  ASSERT_NE(mkdtemp(runtime), nullptr);
  // Set before the server starts, since its socket is expected in this directory: the client below
  // connects to the pipe name as a file inside it.
  setenv("XDG_RUNTIME_DIR", runtime, 1);
  INamedPipeServer* server = CreateNamedPipeServer();
  // Has to be chosen before StartW, so that the transport is served by the loop this test turns by
  // hand.
  ASSERT_EQ(server->UseCallerLoop(), 1);
  ASSERT_NE(server->StartW(L"host-link-test", routine_, 1), nullptr);
  routine_->set_server(server);
  routine_->ServeOnMainLoop();

  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/host-link-test", runtime);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  auto send_frame = [&](uint32_t window) {
    Bytes frame = Frame(window);
    ASSERT_EQ(write(client, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  };

  // Records each frame and, during the first one, runs the hook from inside the handler, as a
  // modal dialog would. The size check keeps the second frame from starting another nested loop.
  struct NestingDelegate : RecordingDelegate {
    std::function<void()> inside_first;
    int OnHostCommand(const Bytes& frame) override {
      RecordingDelegate::OnHostCommand(frame);
      if (frames.size() == 1) inside_first();
      return 0;
    }
  } nesting;
  int nested_dispatches = -1;
  size_t frames_while_nested = 0;
  nesting.inside_first = [&] {
    // The second frame is written while the first is still being handled, so the transport has
    // data waiting when the nested loop runs.
    send_frame(2);
    // Counts the iterations that dispatched something. The loop does not block and ends when
    // nothing is ready; the cap of 10 ends it as well if the transport keeps reporting itself
    // ready, which would otherwise hang the test.
    nested_dispatches = 0;
    while (nested_dispatches < 10 && g_main_context_iteration(nullptr, FALSE)) ++nested_dispatches;
    // Taken before the handler returns. It must still be 1, as the second frame may be handed over
    // only afterwards.
    frames_while_nested = nesting.frames.size();
  };
  routine_->set_delegate(&nesting);
  send_frame(1);
  // The loop is polled without blocking, so the deadline is looked at on each pass and a lost
  // frame fails the test after 30 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (nesting.frames.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
  }
  ASSERT_EQ(nesting.frames.size(), 2u);
  EXPECT_EQ(FrameReader(nesting.frames[0]).GetU32(Field::kWindowId), 1u);
  EXPECT_EQ(FrameReader(nesting.frames[1]).GetU32(Field::kWindowId), 2u);
  EXPECT_EQ(frames_while_nested, 1u);
  // One dispatch is allowed, since the source may fire once before it is put on hold.
  EXPECT_LE(nested_dispatches, 1) << "the nested loop found the transport ready again and again";

  close(client);
  routine_->Stop();
  server->Release();
  // Comes last, because rmdir removes only an empty directory and the socket was created in this
  // one.
  rmdir(runtime);
}

// Both frames were built with the id 999, so the ids seen by the delegate can come only from the
// connection each was scanned for.
TEST_F(HostLinkFixture, ConnectionsKeepTheirOwnIds) {
  Feed({kA}, kConnection);
  tail_.clear();
  Feed({kB}, kOther);
  RunPosted();
  ASSERT_EQ(delegate_.frames.size(), 2u);
  EXPECT_EQ(FrameReader(delegate_.frames[0]).connection_id(), kConnection);
  EXPECT_EQ(FrameReader(delegate_.frames[1]).connection_id(), kOther);
}

CommandLine EmptyCommandLine() { return CommandLine(); }

// The main context with a recording manager, dispatching frames directly.
class DispatchTest : public HostLinkFixture {
 protected:
  // The base goes first, so that the routine already has the fake server when the context is
  // created. The raw pointer is taken before the manager is moved into the context, to read its
  // calls later.
  void SetUp() override {
    HostLinkFixture::SetUp();
    context_ = std::make_unique<MainContextImpl>(EmptyCommandLine(), true, nullptr);
    auto manager = std::make_unique<testing_support::RecordingRootWindowManager>();
    manager_ = manager.get();
    context_->SetRootWindowManagerForTesting(std::move(manager));
  }
  void TearDown() override {
    // The context goes while the routine and its fake server are still connected; the base then
    // disconnects them.
    context_.reset();
    HostLinkFixture::TearDown();
  }
  std::unique_ptr<MainContextImpl> context_;
  // Not owned: it is valid only as long as the context holds that manager.
  testing_support::RecordingRootWindowManager* manager_ = nullptr;
};

// One frame and the single manager call it should lead to, written out as text. `result` is what
// OnHostCommand returns.
struct DispatchCase {
  const char* name;
  Bytes frame;
  std::string call;  // empty: nothing is called
  int result;
  friend void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }
};

class DispatchTableTest : public DispatchTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTableTest, CallsTheManagerWithTheFramesFields) {
  const DispatchCase& c = GetParam();
  Bytes frame = c.frame;
  // Stamps the connection id at offset 8, as the scanner does for frames from a real host. This is
  // the 7 that opens the argument list of each expected call.
  hostframe::StoreU32(frame.data() + 8, 7);
  EXPECT_EQ(context_->OnHostCommand(frame), c.result);
  if (c.call.empty()) {
    EXPECT_TRUE(manager_->calls.empty());
  } else {
    EXPECT_EQ(manager_->calls, std::vector<std::string>{c.call});
  }
}

Bytes Build(hostframe::FrameType type, const std::function<void(FrameWriter&)>& fill) {
  FrameWriter writer(type);
  fill(writer);
  return writer.Take();
}

// The parent 0x1234 shows up as 4660 in the expected call, and the left edge of -1 checks that
// coordinates keep their sign. The lock arrives inverted: a developer lock of 0 becomes 1 in the
// call, and 1 becomes 0.
Bytes Create(uint32_t developer_lock) {
  return Build(hostframe::kCreateBrowser, [&](FrameWriter& w) {
    w.Set(Field::kWindowId, 5).Set(Field::kParentWindow, 0x1234).Set(Field::kLeft, -1).Set(Field::kTop, 2);
    w.Set(Field::kRight, 300).Set(Field::kBottom, 400).Set(Field::kDeveloperLock, developer_lock);
    w.SetText(Field::kUrl, "http://page/").SetText(Field::kQueryFunction, "zkQuery");
    w.SetText(Field::kCancelFunction, "zkQueryCancel");
  });
}

// Puts the header together by hand instead of using FrameWriter, so it can carry a type that has
// no layout. The 20 bytes after the header are zero, and a create frame of this length ends before
// most of its fields.
Bytes Bare(uint32_t type) {
  Bytes b(40, 0);
  hostframe::StoreU32(b.data(), 40);
  hostframe::StoreU32(b.data() + 4, hostframe::kMagic);
  hostframe::StoreU32(b.data() + 16, type);
  return b;
}

// The result is 1 for creating a window, registering a scheme and the two cookie commands, and 0
// for the rest, including types that are ignored. The short create frame still leads to a call:
// its missing fields read as zero or empty, and its lock of 0 is inverted to 1 as usual.
INSTANTIATE_TEST_SUITE_P(
    HostLink, DispatchTableTest,
    ::testing::Values(
        DispatchCase{"Create", Create(0),
                     "CreateRootWindow(7,5,4660,-1,2,300,400,1,'http://page/','zkQuery','zkQueryCancel')", 1},
        DispatchCase{"CreateWithDeveloperLock", Create(1),
                     "CreateRootWindow(7,5,4660,-1,2,300,400,0,'http://page/','zkQuery','zkQueryCancel')", 1},
        DispatchCase{"Close", Build(hostframe::kCloseBrowser, [](FrameWriter& w) { w.Set(Field::kWindowId, 9); }),
                     "CloseRootWindow(7,9)", 0},
        DispatchCase{"LoadUrl", Frame(3), "LoadUrl(7,3,'http://w3/')", 0},
        DispatchCase{"SetRect",
                     Build(hostframe::kSetWindowRect,
                           [](FrameWriter& w) {
                             w.Set(Field::kWindowId, 4).Set(Field::kLeft, 10).Set(Field::kTop, -20);
                             w.Set(Field::kRight, 30).Set(Field::kBottom, 40);
                           }),
                     "SetRootWindowRect(7,4,10,-20,30,40)", 0},
        DispatchCase{"Navigate",
                     Build(hostframe::kNavigate,
                           [](FrameWriter& w) { w.Set(Field::kWindowId, 4).Set(Field::kNavigationCode, 5); }),
                     "Navigate(7,4,5)", 0},
        DispatchCase{"RegisterScheme",
                     Build(hostframe::kRegisterScheme,
                           [](FrameWriter& w) { w.SetText(Field::kSchemeName, "http").SetText(Field::kDomain, "ads.test"); }),
                     "RegisterSchemeForConnection(7,'http','ads.test')", 1},
        DispatchCase{"CallPageFunction",
                     Build(hostframe::kCallPageFunction,
                           [](FrameWriter& w) {
                             w.Set(Field::kWindowId, 2).SetText(Field::kFunctionName, "f").SetText(Field::kArgument, "x y");
                             w.Set(Field::kMode, 1);
                           }),
                     "CallPageFunction(7,2,1,'f','x y')", 0},
        DispatchCase{"QueryCookie",
                     Build(hostframe::kQueryCookie,
                           [](FrameWriter& w) {
                             w.SetText(Field::kDomain, "https://a.test").SetText(Field::kName, "sid");
                             w.Set(Field::kSecure, 1).Set(Field::kRequestId, 77);
                           }),
                     "QueryCookie(7,1,77,'https://a.test','sid')", 1},
        DispatchCase{"StoreCookie",
                     Build(hostframe::kStoreCookie,
                           [](FrameWriter& w) {
                             w.SetText(Field::kDomain, "a.test").SetText(Field::kName, "n").SetText(Field::kValue, "v");
                             w.SetText(Field::kPath, "/p").Set(Field::kHttpOnly, 1).Set(Field::kSecure, 0);
                             // This expiry is the start of the year 2100 and does not fit a signed
                             // 32-bit integer, so a narrowed field would change the number in the
                             // call.
                             w.Set(Field::kHasExpires, 1).Set(Field::kExpires, 4102444800).Set(Field::kRequestId, 3);
                           }),
                     "StoreCookie(7,0,1,1,4102444800,3,'a.test','n','v','/p')", 1},
        DispatchCase{"OutboundTypeIsIgnored", Bare(hostframe::kBrowserCreated), "", 0},
        DispatchCase{"UnknownTypeIsIgnored", Bare(999), "", 0},
        DispatchCase{"ShortCreateReadsZeros", Bare(hostframe::kCreateBrowser), "CreateRootWindow(7,0,0,0,0,0,0,1,'','','')", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, NothingHappensWithoutAManager) {
  // The same frame returns 1 when a manager is present, so the 0 shows that the command was
  // dropped.
  context_->SetRootWindowManagerForTesting(nullptr);
  EXPECT_EQ(context_->OnHostCommand(Create(0)), 0);
}

// Calls the context directly, without the routine in between. The context has not been
// initialised, so the opening of a connection is noted without a greeting, while its loss is still
// passed on to the manager.
TEST_F(DispatchTest, ConnectionLossClosesItsWindowsAndGreetingNeedsInitialisation) {
  context_->OnConnectionStateChanged(kConnection, 1);
  EXPECT_TRUE(server_.sent.empty()) << "no greeting before initialisation";
  context_->OnConnectionStateChanged(kConnection, 0);
  EXPECT_EQ(manager_->calls, std::vector<std::string>{"OnConnectionClosed(41,0)"});
}

// What each notification puts on the wire.
TEST_F(DispatchTest, NotificationsCarryTheirFieldsToTheirConnection) {
  // Ten notifications, of which eight should reach the wire: the one for connection 142 finds no
  // such connection, and the fullscreen change has no frame.
  context_->NotifyBrowserCreated(kConnection, 5, 9, 0x00ABCDEF);
  context_->NotifyLoadEvent(kConnection, 5, 9, "http://x/", 1, -105);
  context_->NotifyTitleChanged(kConnection, 5, 9, std::string(70, 't'));
  context_->NotifyLoadingStateChanged(kConnection, 5, 9, true, false, true);
  context_->NotifyPageCall(kConnection, 5, 9, "a", "b", std::string(1500, 'c'), "d");
  context_->NotifyCookieQueryResult(kConnection, "a.test", "n", "v", 12, 1);
  context_->NotifySchemeRequest(kConnection, "http://ads.test/x");
  context_->NotifyHostConnected(kConnection);
  context_->NotifyAddressChanged(kOther + 100, 5, 9, "http://gone/");  // no such connection
  context_->NotifyFullscreenChanged(kConnection, 5, 9, true);          // sends nothing
  // Only the first frame has left at once; the others are held until the turn ends.
  routine_->EndTurn();

  ASSERT_EQ(server_.sent.size(), 1u);
  const auto& frames = server_.sent[kConnection];
  ASSERT_EQ(frames.size(), 8u);
  // Type and full size of each frame, in the order of the calls above. The sizes do not depend on
  // the texts, which sit in fields of fixed width: a title frame is 96 bytes whatever the title.
  struct Expect {
    uint32_t type;
    size_t size;
  } expect[] = {{102, 36}, {105, 552}, {114, 96}, {116, 44}, {112, 1376}, {117, 924}, {109, 544}, {110, 144}};
  for (size_t i = 0; i < frames.size(); ++i) {
    FrameReader r(frames[i]);
    EXPECT_EQ(r.type(), expect[i].type);
    EXPECT_EQ(frames[i].size(), expect[i].size);
    EXPECT_EQ(r.magic(), hostframe::kMagic);
    EXPECT_EQ(r.connection_id(), kConnection);
  }
  EXPECT_EQ(FrameReader(frames[0]).GetU32(Field::kBrowserWindow), 0x00ABCDEFu);
  EXPECT_EQ(FrameReader(frames[1]).GetI32(Field::kErrorCode), -105);
  EXPECT_EQ(FrameReader(frames[1]).GetU32(Field::kLoadPhase), 1u);
  // The 70 characters were cut to the 64-byte field, and below the 1500 of the third argument to
  // 1024.
  EXPECT_EQ(FrameReader(frames[2]).GetText(Field::kTitle), std::string(64, 't'));
  EXPECT_EQ(FrameReader(frames[3]).GetU32(Field::kCanGoForward), 1u);
  EXPECT_EQ(FrameReader(frames[4]).GetText(Field::kArg2), std::string(1024, 'c'));
  EXPECT_EQ(FrameReader(frames[5]).GetU32(Field::kRequestId), 12u);
  // A scheme request is reported for the connection alone, so its window id stays zero.
  EXPECT_EQ(FrameReader(frames[6]).GetU32(Field::kWindowId), 0u);
}

}  // namespace
}  // namespace client
