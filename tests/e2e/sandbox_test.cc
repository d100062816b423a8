// Web processes run in bubblewrap's namespaces wherever it can make them, see none of the cache
// folder but what they need, and still speak to the program directly; where bubblewrap cannot
// work, pages load all the same and the log says so once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "browser_fixture.h"
#include "web_processes.h"

namespace harness {
namespace {

constexpr char kNoSandbox[] = "web processes run without a sandbox";

std::string Namespace(int pid, const std::string& kind) {
  char target[PATH_MAX] = {};
  ssize_t size = readlink(("/proc/" + std::to_string(pid) + "/ns/" + kind).c_str(), target, sizeof target - 1);
  return size > 0 ? std::string(target, size) : std::string();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The first process below `root` (or `root` itself) with the given name.
int ProcessNamed(int root, const std::string& name) {
  std::vector<ProcessEntry> all = AllProcesses();
  std::set<int> below = ProcessTreeOf(root, all);
  for (const ProcessEntry& p : all) {
    if (below.count(p.pid) && p.name == name) return p.pid;
  }
  return 0;
}

class SandboxTest : public BrowserFixture {
 protected:
  explicit SandboxTest(std::vector<std::string> wrapper = {})
      : BrowserFixture([wrapper](const TestDir&) {
          ProgramOptions options;
          options.private_copy = true;
          options.wrapper = wrapper;
          return options;
        }) {}

  // Two browsers of two sites, so two web processes; their pids as the program saw them.
  std::pair<int, int> OpenTwoSites() {
    http_.Serve("/a.html", {"text/html", "<html><head><title>A</title></head><body>a</body></html>"});
    http_.Serve("/b.html", {"text/html", "<html><head><title>B</title></head><body>b</body></html>"});
    CreateBrowser(*host_, 1, x_.CreateWindow("a", 0, 0, 300, 200), http_.Url("/a.html"));
    CreateBrowser(*host_, 2, x_.CreateWindow("b", 0, 0, 300, 200), http_.UrlOn("localhost", "/b.html"));
    EXPECT_TRUE(WaitTitle(*host_, 1, "A"));
    EXPECT_TRUE(WaitTitle(*host_, 2, "B"));
    int a = WaitWebProcessOf(program_, 1), b = WaitWebProcessOf(program_, 2);
    EXPECT_NE(a, 0) << program_.process().Stderr();
    EXPECT_NE(b, 0);
    EXPECT_NE(a, b) << "two sites, two processes";
    return {a, b};
  }
};

TEST_F(SandboxTest, WebProcessesLiveInNamespacesOfTheirOwnAndStillSpeakDirectly) {
  if (!Exists("/usr/bin/bwrap")) GTEST_SKIP() << "no bubblewrap on this machine";
  auto [a, b] = OpenTwoSites();
  const int program = program_.process().pid();
  const std::string cache = program_.bin_dir() + "/cache/";
  ASSERT_TRUE(Exists(cache + "cookies.sqlite")) << "the cookies, outside";
  for (int pid : {a, b}) {
    SCOPED_TRACE("web process " + std::to_string(pid));
    for (const char* kind : {"pid", "net", "uts"}) EXPECT_NE(Namespace(pid, kind), Namespace(program, kind)) << kind;
    // What the process sees of the files: its extension, never the program or the cookies.
    const std::string root = "/proc/" + std::to_string(pid) + "/root";
    EXPECT_TRUE(Exists(root + program_.bin_dir() + "/webext/libtrellexternal-webext.so"));
    EXPECT_FALSE(Exists(root + program_.bin_dir() + "/TrellExternal"));
    EXPECT_FALSE(Exists(root + cache + "cookies.sqlite"));
  }
  // A pid does not say who is who inside a namespace: the program tells its processes apart and
  // hands each its channel all the same.
  EXPECT_GE(CountStderr("speaks over channel"), 2u) << program_.process().Stderr();
  EXPECT_EQ(CountStderr("not the program's"), 0u);
  EXPECT_EQ(CountStderr(kNoSandbox), 0u);
}

// WebKit ends the whole program when a sandboxed process dies before it has told its pid; the
// program never ends one that may still be starting.
TEST_F(SandboxTest, BrowsersClosedAsTheirProcessesStartLeaveTheProgramRunning) {
  http_.Serve("/a.html", {"text/html", "<html><head><title>A</title></head><body>a</body></html>"});
  ASSERT_FALSE(CreateBrowser(*host_, 1, x_.CreateWindow("keeper", 0, 0, 100, 100), "about:blank").empty());
  for (uint32_t id = 100; id < 112; ++id) {
    FrameWriter create(hostframe::kCreateBrowser);
    create.Set(Field::kWindowId, id).Set(Field::kParentWindow, x_.CreateWindow("brief", 0, 0, 100, 100));
    create.Set(Field::kRight, 100).Set(Field::kBottom, 100).SetText(Field::kUrl, http_.Url("/a.html"));
    ASSERT_TRUE(host_->Send(create));
    // Closed at each step of its start: before the program has made it, right after, and while
    // its page loads.
    if (id % 3 == 1) host_->WaitFrame([id](const FrameReader& f) {
      return f.type() == hostframe::kBrowserCreated && f.GetU32(Field::kWindowId) == id;
    });
    if (id % 3 == 2) WaitLoad(*host_, id, 0);
    FrameWriter close(hostframe::kCloseBrowser);
    close.Set(Field::kWindowId, id);
    ASSERT_TRUE(host_->Send(close));
  }
  ASSERT_FALSE(CreateBrowser(*host_, 2, x_.CreateWindow("after", 0, 0, 300, 200), http_.Url("/a.html")).empty())
      << program_.process().Stderr();
  EXPECT_TRUE(WaitTitle(*host_, 2, "A"));
  EXPECT_TRUE(program_.process().Running());
}

// A namespace with no capabilities and no right to make user namespaces: bubblewrap can do
// nothing in it.
class NoSandboxTest : public SandboxTest {
 protected:
  NoSandboxTest()
      : SandboxTest({"/usr/bin/bwrap", "--dev-bind", "/", "/", "--unshare-user", "--disable-userns", "--cap-drop",
                     "ALL", "--die-with-parent", "--"}) {}
};

TEST_F(NoSandboxTest, WhereBubblewrapCannotWorkPagesLoadAndTheLogSaysSoOnce) {
  if (!Exists("/usr/bin/bwrap")) GTEST_SKIP() << "no bubblewrap on this machine";
  auto [a, b] = OpenTwoSites();
  const int program = ProcessNamed(program_.process().pid(), "TrellExternal");
  ASSERT_NE(program, 0);
  for (int pid : {a, b}) EXPECT_EQ(Namespace(pid, "pid"), Namespace(program, "pid"));
  EXPECT_EQ(CountStderr(kNoSandbox), 1u) << program_.process().Stderr();
  EXPECT_GE(CountStderr("speaks over channel"), 2u);
}

}  // namespace
}  // namespace harness
