// trell::Host against the real program: typed callbacks, sends from many threads at once,
// reconnecting when asked, disconnecting from inside a callback, and why a connection fails.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "browser_fixture.h"
#include "trell/host.h"

namespace harness {
namespace {

// Fixture for a trell::Host that has to find the running program by itself. The base brings up the
// program and a first host, host_, and a browser on that host stays open throughout, so the tested
// host may drop its connection, and with it its only browser, and still find a program to connect
// to again.
class SdkHostTest : public BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    // Another host's browser keeps the program running while ours comes and goes.
    ASSERT_FALSE(CreateBrowser(*host_, 99, x_.CreateWindow("keeper", 0, 0, 100, 100), "about:blank").empty());
    // Set before the test body makes its trell::Host, which is given no path and so depends on the
    // environment to reach this fixture's program.
    setenv("XDG_RUNTIME_DIR", dir_.runtime().c_str(), 1);
  }
};

TEST_F(SdkHostTest, TypedCallbacksSendsFromManyThreadsAndReconnect) {
  http_.Serve("/echo.html", {"text/html",
                             "<html><head><title>Echo</title></head><body>"
                             "<script>function echo(s) { zkcweb('echo', s, '', ''); }</script></body></html>"});
  // Everything the callbacks write is declared before host and so destroyed after it; a late
  // callback during the host's destruction still finds it alive.
  std::mutex lock;
  std::vector<uint32_t> connections;
  std::multiset<std::string> calls;
  std::vector<trell::BrowserCreated> created;
  std::vector<std::string> titles;
  int finished_loads = 0, disconnections = 0;
  trell::Host host;
  // The callbacks are set before Connect, so the first greeting cannot slip by unheard.
  host.OnConnected([&](const trell::Connected& c) {
    std::lock_guard<std::mutex> l(lock);
    connections.push_back(c.connection_id);
    // The greeting says what the program speaks.
    EXPECT_EQ(c.protocol_version, hostframe::kProtocolVersion);
    EXPECT_EQ(c.capabilities, hostframe::kCapabilities);
  });
  host.OnBrowserCreated([&](const trell::BrowserCreated& c) {
    std::lock_guard<std::mutex> l(lock);
    created.push_back(c);
  });
  host.OnLoadEvent([&](const trell::LoadEvent& e) {
    std::lock_guard<std::mutex> l(lock);
    // Adds 1 for a load that finished without an error and 0 for any other load event.
    finished_loads += e.finished() && e.error_code == 0;
  });
  host.OnTitleChanged([&](const trell::TitleChanged& t) {
    std::lock_guard<std::mutex> l(lock);
    titles.push_back(t.title);
  });
  host.OnPageCall([&](const trell::PageCall& c) {
    std::lock_guard<std::mutex> l(lock);
    // A multiset keeps repeats, so its size counts deliveries, not different texts.
    calls.insert(c.arg1);
  });
  host.OnDisconnected([&] {
    std::lock_guard<std::mutex> l(lock);
    ++disconnections;
  });
  // Runs f under the lock and returns its result by value, so the test thread never keeps a
  // reference into data the callbacks change. The mutex is not recursive: f must not lock it
  // again.
  auto locked = [&](auto f) {
    std::lock_guard<std::mutex> l(lock);
    return f();
  };

  ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
  ASSERT_TRUE(WaitUntil([&] { return locked([&] { return connections.size() == 1; }); }));
  Window window = x_.CreateWindow("sdk", 40, 40, 400, 300);
  ASSERT_TRUE(host.CreateBrowser({.window_id = 1, .parent_window = static_cast<uint32_t>(window),
                                  .rect = {0, 0, 400, 300}, .url = http_.Url("/echo.html")}));
  // The finished load and the title come through separate callbacks, so both are waited for and
  // neither order is assumed.
  ASSERT_TRUE(WaitUntil([&] { return locked([&] { return finished_loads == 1 && !titles.empty(); }); }));
  EXPECT_EQ(locked([&] { return titles.back(); }), "Echo");
  ASSERT_EQ(locked([&] { return created.size(); }), 1u);
  EXPECT_EQ(created[0].window_id, 1u);
  EXPECT_TRUE(x_.Exists(created[0].browser_window));

  // Frames sent from several threads at once arrive whole: none lost, none mixed.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; host can be a reference since the threads
    // are joined before it ends.
    senders.emplace_back([&host, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each text is unique, such as "2-17" for thread 2, call 17. The page's echo hands it to
        // zkcweb, and it comes back as arg1 of a page call.
        host.CallPageFunction(1, "echo", std::to_string(t) + "-" + std::to_string(i), trell::CallMode::kMessage);
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_TRUE(WaitUntil([&] { return locked([&] { return calls.size() == kThreads * kEach; }); }))
      << locked([&] { return calls.size(); });
  // The size alone would miss one text lost and another delivered twice: 200 calls, but only 199
  // different ones.
  EXPECT_EQ(locked([&] { return std::set<std::string>(calls.begin(), calls.end()).size(); }), size_t{kThreads * kEach});

  // Reconnecting: the old connection goes (with its browser), a new one is greeted.
  ASSERT_EQ(host.Reconnect(), trell::ConnectStatus::kConnected) << host.error();
  ASSERT_TRUE(WaitUntil([&] { return locked([&] { return connections.size() == 2; }); }));
  EXPECT_NE(connections[0], connections[1]);
  EXPECT_EQ(locked([&] { return disconnections; }), 1);
  EXPECT_TRUE(WaitUntil([&] { return !x_.Exists(created[0].browser_window); }));

  // A callback may end the connection from the connection's own thread.
  host.OnBrowserCreated([&](const trell::BrowserCreated& c) {
    {
      // The inner block frees the lock before Disconnect. The disconnection callback takes the
      // same lock, and would block forever if it ran on this thread with the lock still held.
      std::lock_guard<std::mutex> l(lock);
      created.push_back(c);
    }
    host.Disconnect();
  });
  ASSERT_TRUE(host.CreateBrowser({.window_id = 1, .parent_window = static_cast<uint32_t>(window),
                                  .rect = {0, 0, 400, 300}, .url = "about:blank"}));
  // The second disconnection is this one; the first came from Reconnect.
  ASSERT_TRUE(WaitUntil([&] { return locked([&] { return created.size() == 2 && disconnections == 2; }); }));
  EXPECT_FALSE(host.connected());
  EXPECT_FALSE(host.LoadUrl(1, "about:blank")) << "nothing is sent without a connection";
  // And the host connects again afterwards.
  ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
  EXPECT_TRUE(WaitUntil([&] { return locked([&] { return connections.size() == 3; }); }));
}

TEST(SdkConnectTest, EachFailureHasItsStatus) {
  // One way for Connect to fail; error is a piece of text the host's message must contain, not the
  // whole message.
  struct Case {
    const char* what;
    bool stale_socket;
    trell::HostOptions options;
    trell::ConnectStatus status;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing there", false, {}, trell::ConnectStatus::kNotRunning, "not running"});
  cases.push_back({"a socket nobody accepts on", true, {}, trell::ConnectStatus::kRefused, "connection refused"});
  cases.push_back({"no program", false, {.launch = true, .program = "/nonexistent/TrellExternal"},
                   trell::ConnectStatus::kProgramNotFound, "/nonexistent/TrellExternal"});
  cases.push_back({"a program that ends at once", false, {.launch = true, .program = "/bin/false"},
                   trell::ConnectStatus::kLaunchFailed, "exit status 1"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so the socket file left by the second case is not there for the
    // third.
    TestDir dir;
    setenv("XDG_RUNTIME_DIR", dir.runtime().c_str(), 1);
    if (c.stale_socket) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, SocketPathIn(dir).c_str());
      // bind creates the socket file, and close leaves it on disk. Without a listen, connecting to
      // it is refused, whereas in the first case there is no file at all.
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
      close(fd);
    }
    trell::Host host(c.options);
    EXPECT_EQ(host.Connect(), c.status) << host.error();
    EXPECT_NE(host.error().find(c.error), std::string::npos) << host.error();
    EXPECT_FALSE(host.connected());
  }
}

}  // namespace
}  // namespace harness
