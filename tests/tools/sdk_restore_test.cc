// trell::Host after the program is gone under it: the hosts bring the program back, reconnect and
// get their browsers back where they were. Against the real program (killed with SIGKILL, as a
// crash inside WebKit ends it), and against a stand-in for the program's socket, which shows every
// frame a restore sends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "browser_fixture.h"
#include "stand_in.h"
#include "trell/host.h"

namespace harness {
namespace {

// What one host heard, kept for the test thread; made before the host, so that it outlives the
// host's callbacks.
class Heard {
 public:
  template <typename F>
  auto Locked(F f) {
    std::lock_guard<std::mutex> l(lock_);
    return f();
  }
  void Listen(trell::Host& host) {
    host.OnBrowserCreated([this](const trell::BrowserCreated& c) { Locked([&] { created_.insert(c.window_id); }); });
    host.OnTitleChanged([this](const trell::TitleChanged& t) { Locked([&] { titles_[t.window_id] = t.title; }); });
    host.OnLoadEvent([this](const trell::LoadEvent& e) {
      if (e.finished() && e.error_code == 0) Locked([&] { loaded_[e.window_id] = e.url; });
    });
    host.OnAddressChanged([this](const trell::AddressChanged& a) { Locked([&] { addresses_.push_back(a.url); }); });
    host.OnDisconnected([this] { Locked([&] { ++disconnections_; }); });
    host.OnRestored([this](const trell::Restored& r) { Locked([&] { restored_.push_back(r); }); });
  }
  // Forgets what the browsers said, so that only what comes after counts.
  void ClearBrowsers() {
    Locked([&] {
      created_.clear();
      titles_.clear();
      loaded_.clear();
    });
  }
  bool Created(uint32_t window) { return Locked([&] { return created_.count(window) > 0; }); }
  std::string Title(uint32_t window) { return Locked([&] { return titles_[window]; }); }
  std::string Loaded(uint32_t window) { return Locked([&] { return loaded_[window]; }); }
  std::vector<std::string> Addresses() { return Locked([&] { return addresses_; }); }
  int disconnections() { return Locked([&] { return disconnections_; }); }
  std::vector<trell::Restored> restored() { return Locked([&] { return restored_; }); }

 private:
  std::mutex lock_;
  std::set<uint32_t> created_;
  std::map<uint32_t, std::string> titles_, loaded_;
  std::vector<std::string> addresses_;
  int disconnections_ = 0;
  std::vector<trell::Restored> restored_;
};

// The hosts launch a copy of the program in the test's folders, from the test's own process: the
// environment and working folder they hand on are the test's, for the test's time.
class SdkRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "DISPLAY", "TRELL_TRACE_WEB_PROCESSES"}) {
      const char* value = std::getenv(name);
      saved_env_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    setenv("XDG_RUNTIME_DIR", dir_.runtime().c_str(), 1);
    setenv("HOME", dir_.home().c_str(), 1);
    setenv("DISPLAY", SharedXServer().display().c_str(), 1);
    // The started programs' logs then say which web process each page is in.
    setenv("TRELL_TRACE_WEB_PROCESSES", "1", 1);
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) saved_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.work().c_str()), 0);
    program_ = CopyProgram(dir_) + "/TrellExternal";
  }

  void TearDown() override {
    // A failure seen only on a busy machine is read from the programs' own logs.
    if (HasFailure()) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path(), ec)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
        std::string text = ReadFile(entry.path().string());
        const size_t keep = std::min<size_t>(text.size(), 8192);
        std::printf("--- %s, last %zu bytes ---\n%s\n---\n", entry.path().c_str(), keep,
                    text.substr(text.size() - keep).c_str());
      }
    }
    // Every program the hosts started, with the web processes in its group.
    for (int pid : programs_) {
      if (pid <= 0) continue;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!saved_cwd_.empty()) {
      EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    }
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  trell::HostOptions Options(bool launch, bool restore) {
    return {.launch = launch, .program = program_, .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline),
            .restore_after_crash = restore};
  }

  TestDir dir_;
  std::string program_;
  std::set<int> programs_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  std::string saved_cwd_;
  HttpServer http_;
  XClient x_{SharedXServer().display()};
};

struct BrowserCase {
  uint32_t window_id;
  std::string title;
  // Where the page goes after it loaded, empty for nowhere; by the page's own script, or by LoadUrl.
  std::string next_title = {};
  bool next_by_script = false;
};

struct HostCase {
  const char* name;
  bool launch;
  bool restore;
  std::vector<BrowserCase> browsers;
};

std::string PathOf(const std::string& title) {
  std::string path = "/" + title + ".html";
  for (char& c : path) c = c == ' ' ? '-' : c;
  return path;
}

TEST_F(SdkRestoreTest, HostsGetTheProgramAndTheirBrowsersBackAfterItIsKilled) {
  const std::vector<HostCase> cases = {
      {"first launcher", true, true, {{1, "A1"}, {2, "A2", "A2 next", true}}},
      {"second launcher", true, true, {{1, "B1"}, {2, "B2"}, {3, "B3", "B3 next", false}}},
      {"waits for a launch by others", false, true, {{7, "C7"}}},
      {"restore off", true, false, {{1, "D1"}}},
  };
  for (const HostCase& c : cases) {
    for (const BrowserCase& b : c.browsers) {
      for (const std::string& title : {b.title, b.next_title}) {
        if (!title.empty()) http_.Serve(PathOf(title), {"text/html", "<html><head><title>" + title + "</title></head></html>"});
      }
    }
  }
  std::vector<std::unique_ptr<Heard>> heard;
  std::vector<std::unique_ptr<trell::Host>> hosts;
  for (const HostCase& c : cases) {
    heard.push_back(std::make_unique<Heard>());
    hosts.push_back(std::make_unique<trell::Host>(Options(c.launch, c.restore)));
    heard.back()->Listen(*hosts.back());
  }

  // The launchers start at once: one start wins the instance lock, and both end up on its program.
  std::vector<std::thread> connecting;
  std::vector<trell::ConnectStatus> statuses(cases.size(), trell::ConnectStatus::kFailed);
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].launch) connecting.emplace_back([&, i] { statuses[i] = hosts[i]->Connect(); });
  }
  for (std::thread& t : connecting) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].launch) statuses[i] = hosts[i]->Connect();
    ASSERT_EQ(statuses[i], trell::ConnectStatus::kConnected) << cases[i].name << ": " << hosts[i]->error();
    programs_.insert(hosts[i]->program_pid());
  }
  int first_program = -1;
  for (auto& host : hosts) first_program = std::max(first_program, host->program_pid());
  ASSERT_GT(first_program, 0);
  EXPECT_EQ(programs_.size(), 2u) << "one program started, whichever host started it; the other hosts say -1";

  std::vector<std::map<uint32_t, Window>> parents(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const BrowserCase& b : cases[i].browsers) {
      Window parent = x_.CreateWindow(b.title, 0, 0, 320, 240);
      parents[i][b.window_id] = parent;
      ASSERT_TRUE(hosts[i]->CreateBrowser({.window_id = b.window_id, .parent_window = static_cast<uint32_t>(parent),
                                           .rect = {0, 0, 320, 240}, .url = http_.Url(PathOf(b.title))}));
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const BrowserCase& b : cases[i].browsers) {
      SCOPED_TRACE(std::string(cases[i].name) + " " + b.title);
      ASSERT_TRUE(WaitUntil([&] { return heard[i]->Title(b.window_id) == b.title; })) << heard[i]->Title(b.window_id);
      if (b.next_title.empty()) continue;
      std::string next = http_.Url(PathOf(b.next_title));
      if (b.next_by_script) {
        ASSERT_TRUE(hosts[i]->CallPageFunction(b.window_id, "location.assign", next, trell::CallMode::kScript));
      } else {
        ASSERT_TRUE(hosts[i]->LoadUrl(b.window_id, next));
      }
      ASSERT_TRUE(WaitUntil([&] { return heard[i]->Loaded(b.window_id) == next; })) << heard[i]->Loaded(b.window_id);
    }
  }
  for (auto& h : heard) h->ClearBrowsers();

  // What a crash inside WebKit does: the program is gone at once, its socket left behind.
  ASSERT_EQ(kill(-first_program, SIGKILL), 0);
  programs_.erase(first_program);

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(WaitUntil([&] { return heard[i]->disconnections() == 1; })) << "the loss is still told";
    if (cases[i].restore) {
      ASSERT_TRUE(WaitUntil([&] { return !heard[i]->restored().empty(); }, 2 * kDeadline)) << hosts[i]->error();
    }
  }
  int second_program = -1;
  std::set<uint32_t> connections;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].restore) continue;
    SCOPED_TRACE(cases[i].name);
    trell::Restored r = heard[i]->restored().front();
    ASSERT_EQ(r.status, trell::ConnectStatus::kConnected) << r.error;
    EXPECT_EQ(r.browsers, cases[i].browsers.size());
    EXPECT_GT(r.program_pid, 0);
    EXPECT_NE(r.program_pid, first_program);
    if (second_program < 0) second_program = r.program_pid;
    EXPECT_EQ(r.program_pid, second_program) << "every host is back on the one program";
    programs_.insert(r.program_pid);
    connections.insert(r.connection_id);
    EXPECT_TRUE(hosts[i]->connected());
  }
  EXPECT_EQ(connections.size(), 3u) << "each host has a connection of its own";

  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].restore) continue;
    for (const BrowserCase& b : cases[i].browsers) {
      SCOPED_TRACE(std::string(cases[i].name) + " " + b.title);
      const std::string& title = b.next_title.empty() ? b.title : b.next_title;
      EXPECT_TRUE(WaitUntil([&] { return heard[i]->Created(b.window_id); }));
      EXPECT_TRUE(WaitUntil([&] { return heard[i]->Title(b.window_id) == title; })) << heard[i]->Title(b.window_id);
      EXPECT_EQ(heard[i]->Loaded(b.window_id), http_.Url(PathOf(title)));
    }
    // The host is whole: commands go again, and the browser answers them.
    uint32_t window = cases[i].browsers.front().window_id;
    ASSERT_TRUE(hosts[i]->LoadUrl(window, http_.Url(PathOf(cases[i].browsers.front().title)) + "?again"));
    EXPECT_TRUE(WaitUntil([&] { return heard[i]->Loaded(window).ends_with("?again"); }));
  }

  // Without restoring, the host stays where the loss left it, while the others came back.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].restore) continue;
    SCOPED_TRACE(cases[i].name);
    EXPECT_FALSE(hosts[i]->connected());
    EXPECT_TRUE(heard[i]->restored().empty());
    for (const BrowserCase& b : cases[i].browsers) EXPECT_FALSE(heard[i]->Created(b.window_id));
    EXPECT_FALSE(hosts[i]->LoadUrl(cases[i].browsers.front().window_id, "about:blank"));
  }
}

// The program ends by itself once its last browser closed: a host that closed its browsers did not
// lose anything, and gets no program started again for it.
TEST_F(SdkRestoreTest, AProgramThatEndedWithItsLastBrowserIsNotStartedAgain) {
  http_.Serve("/only.html", {"text/html", "<html><head><title>only</title></head></html>"});
  Heard heard;
  trell::Host host(Options(true, true));
  heard.Listen(host);
  ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
  programs_.insert(host.program_pid());
  Window parent = x_.CreateWindow("only", 0, 0, 320, 240);
  ASSERT_TRUE(host.CreateBrowser({.window_id = 1, .parent_window = static_cast<uint32_t>(parent),
                                  .rect = {0, 0, 320, 240}, .url = http_.Url("/only.html")}));
  ASSERT_TRUE(WaitUntil([&] { return heard.Title(1) == "only"; }));
  ASSERT_TRUE(host.CloseBrowser(1));
  EXPECT_EQ(host.WaitProgramExit(kDeadline), 0) << "the last browser closed";
  ASSERT_TRUE(WaitUntil([&] { return heard.disconnections() == 1; }));
  heard.ClearBrowsers();

  // Connecting again is the host's own wish; a browser it then creates has come after anything a
  // restore would have said.
  ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
  programs_.insert(host.program_pid());
  ASSERT_TRUE(host.CreateBrowser({.window_id = 2, .parent_window = static_cast<uint32_t>(parent),
                                  .rect = {0, 0, 320, 240}, .url = http_.Url("/only.html")}));
  ASSERT_TRUE(WaitUntil([&] { return heard.Created(2); }));
  EXPECT_TRUE(heard.restored().empty());
  EXPECT_FALSE(heard.Created(1));
}

// A page that ends the program comes back with every restore: the host brings the program back a
// few times, then stays disconnected and says why.
TEST_F(SdkRestoreTest, AProgramThatEndsEachTimeItComesBackIsLeftAfterAFewRounds) {
  std::string socket = SocketPathIn(dir_);
  auto program = std::make_unique<StandIn>(socket);
  Heard heard;
  trell::Host host(Options(false, true));
  heard.Listen(host);
  ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
  ASSERT_TRUE(program->Accept(1));
  ASSERT_TRUE(host.CreateBrowser({.window_id = 1, .parent_window = 0x100, .url = "http://a/ends-it"}));
  ASSERT_EQ(program->Frames(1).size(), 1u);
  auto given_up = [&] {
    std::vector<trell::Restored> r = heard.restored();
    return !r.empty() && r.back().status != trell::ConnectStatus::kConnected;
  };
  uint32_t comebacks = 0;
  for (;;) {
    program->Crash();
    program = std::make_unique<StandIn>(socket);
    ASSERT_TRUE(WaitUntil([&] { return program->Pending() || given_up(); }));
    if (given_up()) break;
    ASSERT_TRUE(program->Accept(2 + comebacks));
    ASSERT_EQ(program->Frames(1).size(), 1u) << "the browser is asked for again";
    ASSERT_LT(++comebacks, 20u) << "the host keeps bringing back a program that ends at once";
  }
  std::vector<trell::Restored> restored = heard.restored();
  EXPECT_GT(comebacks, 0u);
  EXPECT_EQ(restored.size(), comebacks + 1);
  EXPECT_EQ(restored.back().status, trell::ConnectStatus::kFailed);
  EXPECT_NE(restored.back().error.find("ended again"), std::string::npos) << restored.back().error;
  EXPECT_EQ(host.error(), restored.back().error);
  EXPECT_EQ(heard.disconnections(), static_cast<int>(comebacks + 1));
  EXPECT_FALSE(host.connected());
  EXPECT_FALSE(host.LoadUrl(1, "http://a/other"));
}

// A program this host started that is still on its way out when the host starts another is not
// forgotten: it is reaped, not left a zombie for the host's whole life.
TEST_F(SdkRestoreTest, AProgramStillEndingWhenAnotherIsStartedIsReaped) {
  std::string socket = SocketPathIn(dir_);
  // Stands in for the program's process; the socket is the test's.
  std::string lingering = dir_.work() + "/lingering";
  {
    FILE* script = std::fopen(lingering.c_str(), "w");
    ASSERT_TRUE(script);
    std::fputs("#!/bin/sh\nexec sleep 600\n", script);
    std::fclose(script);
    ASSERT_EQ(chmod(lingering.c_str(), 0755), 0);
  }
  trell::HostOptions options = Options(true, true);
  options.program = lingering;
  Heard heard;
  auto host = std::make_unique<trell::Host>(options);
  heard.Listen(*host);
  trell::ConnectStatus status = trell::ConnectStatus::kFailed;
  std::thread connecting([&] { status = host->Connect(); });
  EXPECT_TRUE(WaitUntil([&] { return host->program_pid() > 0; }));
  int first = host->program_pid();
  auto program = std::make_unique<StandIn>(socket);
  EXPECT_TRUE(program->Accept(1));
  connecting.join();
  ASSERT_EQ(status, trell::ConnectStatus::kConnected) << host->error();
  ASSERT_TRUE(host->CreateBrowser({.window_id = 1, .parent_window = 0x100, .url = "http://a/1"}));
  ASSERT_EQ(program->Frames(1).size(), 1u);

  program->Crash();
  ASSERT_TRUE(WaitUntil([&] { return host->program_pid() > 0 && host->program_pid() != first; }));
  programs_.insert(host->program_pid());
  program = std::make_unique<StandIn>(socket);
  ASSERT_TRUE(program->Accept(2));
  ASSERT_TRUE(WaitUntil([&] { return !heard.restored().empty(); }));

  // The first ends only now, as a killed program with many threads may.
  ASSERT_EQ(kill(first, SIGKILL), 0);
  auto state = [first] {
    std::ifstream stat("/proc/" + std::to_string(first) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return state;
  };
  ASSERT_TRUE(WaitUntil([&] { return state() == "Z"; }));
  host.reset();
  EXPECT_EQ(state(), "") << "left a zombie";
  waitpid(first, nullptr, WNOHANG);
}

TEST_F(SdkRestoreTest, ARestoreSendsEachOpenBrowserAsItLastWasAndTheSchemePairs) {
  std::string socket = SocketPathIn(dir_);
  auto first = std::make_unique<StandIn>(socket);
  Heard heard;
  trell::Host host(Options(false, true));
  heard.Listen(host);
  ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
  ASSERT_TRUE(first->Accept(5));

  ASSERT_TRUE(host.CreateBrowser({.window_id = 1, .parent_window = 0x100, .rect = {1, 2, 3, 4}, .url = "http://a/1",
                                  .developer = true, .query_function = "ask", .cancel_function = "stop"}));
  ASSERT_TRUE(host.CreateBrowser({.window_id = 2, .parent_window = 0x200, .rect = {5, 6, 7, 8}, .url = "http://a/2"}));
  ASSERT_TRUE(host.CreateBrowser({.window_id = 3, .parent_window = 0x300, .url = "http://a/3"}));
  ASSERT_TRUE(host.SetWindowRect(1, {10, 20, 30, 40}));
  ASSERT_TRUE(host.SetWindowRect(1, {11, 21, 31, 41}));
  ASSERT_TRUE(host.LoadUrl(2, "http://a/2-loaded"));
  ASSERT_TRUE(host.CloseBrowser(3));
  ASSERT_TRUE(host.RegisterScheme("app", "one"));
  ASSERT_TRUE(host.RegisterScheme("app", "one"));
  ASSERT_TRUE(host.RegisterScheme("app", "two"));
  ASSERT_TRUE(host.RegisterAnsweringScheme("trell-app", "bundle"));
  ASSERT_EQ(first->Frames(11).size(), 11u);
  // Where the program says the browsers went: window 1 moved on; a load of window 2 that failed is
  // not where it is.
  FrameWriter moved(hostframe::kAddressChanged, 5);
  moved.Set(Field::kWindowId, 1).SetText(Field::kUrl, "http://a/1-moved");
  FrameWriter failed(hostframe::kLoadEvent, 5);
  failed.Set(Field::kWindowId, 2).Set(Field::kLoadPhase, 1).Set(Field::kErrorCode, -3).SetText(Field::kUrl, "http://a/x");
  FrameWriter last(hostframe::kAddressChanged, 5);
  last.Set(Field::kWindowId, 2).SetText(Field::kUrl, "http://a/2-last");
  ASSERT_TRUE(first->Send(moved) && first->Send(failed) && first->Send(last));
  ASSERT_TRUE(WaitUntil([&] { return heard.Addresses().size() == 2; }));

  first->Crash();
  ASSERT_TRUE(WaitUntil([&] { return heard.disconnections() == 1; }));
  EXPECT_FALSE(host.connected());
  EXPECT_FALSE(host.LoadUrl(1, "http://a/meanwhile")) << "commands fail while the program is away";
  // Someone else brings the program back.
  StandIn second(socket);
  ASSERT_TRUE(second.Accept(6));
  std::vector<Frame> frames = second.Frames(5);
  ASSERT_EQ(frames.size(), 5u);
  struct Expected {
    uint32_t type;
    std::map<Field, int64_t> numbers;
    std::map<Field, std::string> texts;
  };
  const std::vector<Expected> expected = {
      {hostframe::kRegisterScheme, {}, {{Field::kSchemeName, "app"}, {Field::kDomain, "one"}}},
      {hostframe::kRegisterScheme, {}, {{Field::kSchemeName, "app"}, {Field::kDomain, "two"}}},
      {hostframe::kRegisterAnsweringScheme, {}, {{Field::kSchemeName, "trell-app"}, {Field::kDomain, "bundle"}}},
      {hostframe::kCreateBrowser,
       {{Field::kWindowId, 1}, {Field::kParentWindow, 0x100}, {Field::kLeft, 11}, {Field::kTop, 21},
        {Field::kRight, 31}, {Field::kBottom, 41}, {Field::kDeveloperLock, 0}},
       {{Field::kUrl, "http://a/1-moved"}, {Field::kQueryFunction, "ask"}, {Field::kCancelFunction, "stop"}}},
      {hostframe::kCreateBrowser,
       {{Field::kWindowId, 2}, {Field::kParentWindow, 0x200}, {Field::kLeft, 5}, {Field::kTop, 6},
        {Field::kRight, 7}, {Field::kBottom, 8}, {Field::kDeveloperLock, 1}},
       {{Field::kUrl, "http://a/2-last"}, {Field::kQueryFunction, ""}, {Field::kCancelFunction, ""}}},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    FrameReader f(frames[i]);
    EXPECT_EQ(f.type(), expected[i].type);
    for (const auto& [field, value] : expected[i].numbers) EXPECT_EQ(f.Get(field), value) << static_cast<int>(field);
    for (const auto& [field, text] : expected[i].texts) EXPECT_EQ(f.GetText(field), text) << static_cast<int>(field);
  }
  ASSERT_TRUE(WaitUntil([&] { return !heard.restored().empty(); }));
  trell::Restored r = heard.restored().front();
  EXPECT_EQ(r.status, trell::ConnectStatus::kConnected);
  EXPECT_EQ(r.browsers, 2u);
  EXPECT_EQ(r.connection_id, 6u);
  EXPECT_EQ(r.program_pid, -1) << "nobody holds the program's lock here";
  EXPECT_TRUE(host.connected());
  ASSERT_TRUE(host.LoadUrl(1, "http://a/after"));
  frames = second.Frames(6);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(FrameReader(frames[5]).GetText(Field::kUrl), "http://a/after") << "commands go to the new connection";
}

TEST_F(SdkRestoreTest, WhenTheProgramCannotBeHadBackTheHostStaysDisconnectedAndSaysWhy) {
  struct Case {
    const char* what;
    bool launch;
    std::string program;
    trell::ConnectStatus status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nobody brings it back", false, "", trell::ConnectStatus::kNotRunning, "did not come back"},
      {"no program to start", true, "/nonexistent/TrellExternal", trell::ConnectStatus::kProgramNotFound,
       "/nonexistent/TrellExternal"},
      {"the program ends at once", true, "/bin/false", trell::ConnectStatus::kLaunchFailed, "exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandIn program(SocketPathIn(dir_));
    trell::HostOptions options = Options(c.launch, true);
    options.program = c.program;
    // Short: the program never comes back, so nothing here waits for anything to happen in time.
    options.timeout = std::chrono::milliseconds(500);
    Heard heard;
    trell::Host host(options);
    heard.Listen(host);
    ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
    ASSERT_TRUE(program.Accept(5));
    ASSERT_TRUE(host.CreateBrowser({.window_id = 1, .parent_window = 0x100, .url = "http://a/1"}));
    ASSERT_EQ(program.Frames(1).size(), 1u);
    program.Crash();
    ASSERT_TRUE(WaitUntil([&] { return !heard.restored().empty(); }));
    trell::Restored r = heard.restored().front();
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_EQ(host.error(), r.error);
    EXPECT_EQ(heard.disconnections(), 1);
    EXPECT_FALSE(host.connected());
    EXPECT_FALSE(host.CreateBrowser({.window_id = 2, .parent_window = 0x100}));
  }
}

}  // namespace
}  // namespace harness
