// trellctl against the real program under Xvfb: a session driven line by line through a FIFO, its
// JSON lines parsed, and every error it promises with its message and exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "browser_fixture.h"
#include "json_line.h"

namespace harness {
namespace {

std::string TrellctlPath() { return ProgramDirectory() + "/trellctl"; }

std::map<std::string, std::string> HostEnv(const TestDir& dir) {
  return {{"XDG_RUNTIME_DIR", dir.runtime()}, {"HOME", dir.home()}, {"DISPLAY", SharedXServer().display()}};
}

// trellctl with its stdin coming from a file or a FIFO the test writes to.
class Trellctl {
 public:
  Trellctl(const TestDir& dir, const std::string& name, std::vector<std::string> args, const std::string& input_path,
           std::map<std::string, std::string> env = {}) {
    auto full_env = HostEnv(dir);
    for (auto& [k, v] : env) full_env[k] = v;
    full_env["TRELLCTL_STDIN"] = input_path;
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <\"$TRELLCTL_STDIN\"", TrellctlPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    process_.emplace(argv, full_env, dir.work(), dir.path() + "/" + name);
  }
  Process& process() { return *process_; }

  // Every stdout line must be one JSON object.
  std::vector<JsonObject> Notifications() {
    std::vector<JsonObject> out;
    for (const std::string& line : Lines(process_->Stdout())) {
      auto object = ParseJsonLine(line);
      EXPECT_TRUE(object) << "not a JSON object: " << line;
      if (object) out.push_back(*object);
    }
    return out;
  }
  // Waits for a notification whose fields include `fields`.
  std::optional<JsonObject> WaitFor(const JsonObject& fields) {
    std::optional<JsonObject> found;
    WaitUntil([&] {
      for (const JsonObject& n : Notifications()) {
        bool match = true;
        for (const auto& [k, v] : fields) match = match && n.count(k) && n.at(k) == v;
        if (match) {
          found = n;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::optional<Process> process_;
};

class TrellctlSessionTest : public BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    // A browser of another host keeps the program running when trellctl's windows close.
    keeper_ = x_.CreateWindow("keeper", 0, 0, 100, 100);
    ASSERT_FALSE(CreateBrowser(*host_, 99, keeper_, "about:blank").empty());
    fifo_ = dir_.path() + "/trellctl.in";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    // Read and write, so that opening never waits for the reader.
    input_ = open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input_, 0);
  }
  void TearDown() override {
    if (input_ >= 0) close(input_);
  }
  void Line(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void EndInput() {
    close(input_);
    input_ = -1;
  }

  Window keeper_ = 0;
  std::string fifo_;
  int input_ = -1;
};

TEST_F(TrellctlSessionTest, DrivesABrowserInItsOwnWindowFromAScript) {
  http_.Serve("/bridge.html", {"text/html",
                               "<html><head><title>Bridge</title></head><body style='margin:0;background:#ff0000'>"
                               "<script>function echo(s) { zkcweb('echo', s, typeof s, String(arguments.length)); }"
                               "</script></body></html>"});
  http_.Serve("/blue.html", {"text/html",
                             "<html><head><title>Blue</title></head><body style='margin:0;background:#0000ff'>"
                             "</body></html>"});
  Trellctl ctl(dir_, "session", {"session"}, fifo_);
  Line("create 1 new " + http_.Url("/bridge.html") + " --rect 0,0,400,300");
  auto created = ctl.WaitFor({{"name", "browser-created"}, {"window", "1"}});
  ASSERT_TRUE(created) << ctl.process().Stderr();
  EXPECT_EQ(created->at("type"), "102");
  Window browser_window = std::stoul(created->at("browser_window"));
  ASSERT_TRUE(ctl.WaitFor({{"name", "load-event"}, {"phase", "1"}, {"url", http_.Url("/bridge.html")}}));

  // trellctl says which window it made; the page shows in it.
  std::string err = ctl.process().Stderr();
  size_t at = err.find("window 1 is X window ");
  ASSERT_NE(at, std::string::npos) << err;
  Window own = std::stoul(err.substr(at + 21), nullptr, 16);
  EXPECT_TRUE(WaitUntil([&] { return x_.PixelAt(own, 200, 150) == 0xff0000; }))
      << std::hex << x_.PixelAt(own, 200, 150);

  // Both modes of 113 reach the page, which answers with 112.
  Line("call 1 echo 'hello there' --message");
  auto message = ctl.WaitFor({{"name", "page-call"}, {"arg1", "hello there"}});
  ASSERT_TRUE(message);
  EXPECT_EQ(message->at("arg0"), "echo");
  EXPECT_EQ(message->at("arg2"), "string");
  Line("call 1 echo world");
  EXPECT_TRUE(ctl.WaitFor({{"name", "page-call"}, {"arg1", "world"}, {"arg3", "1"}}));

  // 106 moves and sizes the host window; the browser follows it.
  Line("rect 1 20 30 520 430");
  EXPECT_TRUE(WaitUntil([&] {
    auto g = x_.GetGeometry(own);
    return g.width == 500 && g.height == 400;
  }));
  EXPECT_TRUE(WaitUntil([&] {
    auto g = x_.GetGeometry(browser_window);
    return g.width == 500 && g.height == 400;
  })) << x_.GetGeometry(browser_window).width;

  Line("load 1 " + http_.Url("/blue.html"));
  ASSERT_TRUE(ctl.WaitFor({{"name", "title-changed"}, {"title", "Blue"}}));
  Line("nav 1 back");
  EXPECT_TRUE(ctl.WaitFor({{"name", "loading-state"}, {"can_go_forward", "1"}}));
  EXPECT_TRUE(ctl.WaitFor({{"name", "address-changed"}, {"url", http_.Url("/bridge.html")}}));

  Line("cookie set trellctl.example flavour oatmeal --path / --id 7");
  EXPECT_TRUE(ctl.WaitFor({{"name", "cookie-store-result"}, {"request_id", "7"}, {"result", "1"}}));
  Line("cookie get trellctl.example flavour --id 8");
  EXPECT_TRUE(ctl.WaitFor({{"name", "cookie-query-result"}, {"request_id", "8"}, {"value", "oatmeal"}}));

  // A script's value comes back as JSON.
  Line("eval 1 \"[typeof document, 6 * 7]\" --id 9");
  EXPECT_TRUE(ctl.WaitFor({{"name", "script-result"}, {"request_id", "9"}, {"status", "0"}, {"text", "[\"object\",42]"}}));

  // Messages with the page's trell, both ways, and a request answered.
  // (A script and a message take different ways to the page: the listener is in place once the
  // script's result has come.)
  Line("eval 1 \"trell.onmessage = (e) => { document.title = 'posted ' + e.data.n; }; 1\" --id 10");
  ASSERT_TRUE(ctl.WaitFor({{"name", "script-result"}, {"request_id", "10"}}));
  Line("post 1 '{\"n\": 5}'");
  EXPECT_TRUE(ctl.WaitFor({{"name", "title-changed"}, {"title", "posted 5"}}));
  Line("eval 1 \"trell.request([1]).then((v) => { document.title = 'answered ' + v; }); 1\"");
  auto request = ctl.WaitFor({{"name", "page-message"}, {"text", "[1]"}, {"main_frame", "1"}});
  ASSERT_TRUE(request);
  Line("answer 1 " + request->at("request_id") + " 7");
  EXPECT_TRUE(ctl.WaitFor({{"name", "title-changed"}, {"title", "answered 7"}}));

  // A control, seen from the page, and a picture of the view.
  Line("zoom 1 200");
  Line("eval 1 \"(function f() { if (innerWidth <= 250) document.title = 'zoomed'; else setTimeout(f, 10); })(); 1\"");
  EXPECT_TRUE(ctl.WaitFor({{"name", "title-changed"}, {"title", "zoomed"}}));
  Line("find 1 nothing-of-that-kind --id 12");
  EXPECT_TRUE(ctl.WaitFor({{"name", "find-result"}, {"request_id", "12"}, {"matches", "0"}}));
  Line("capture 1 shot.png --id 11");
  EXPECT_TRUE(ctl.WaitFor({{"name", "capture-result"}, {"request_id", "11"}, {"status", "0"}}));

  // The script's own waits: satisfied by what already came, so the session reaches its end.
  Line("wait browser-created 30 window=1");
  Line("wait 112 30 arg1=world");
  Line("close 1");
  EXPECT_TRUE(WaitUntil([&] { return !x_.Exists(browser_window); }));
  EndInput();
  EXPECT_EQ(ctl.process().WaitExit(), 0) << ctl.process().Stderr();
  // Every line is a whole JSON object, with the layout's fields by name.
  auto all = ctl.Notifications();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().at("name"), "connected");
  EXPECT_EQ(all.front().at("protocol_version"), std::to_string(hostframe::kProtocolVersion));
  EXPECT_EQ(all.front().at("capabilities"), std::to_string(hostframe::kCapabilities));
  for (const JsonObject& n : all) EXPECT_TRUE(n.count("type") && n.count("connection"));
}

// Rules answer the browser's questions: here it stays on one site.
TEST_F(TrellctlSessionTest, RulesDecideWhereTheBrowserGoes) {
  http_.Serve("/start.html", {"text/html", "<html><head><title>Start</title></head></html>"});
  http_.Serve("/away.html", {"text/html", "<html><head><title>Away</title></head></html>"});
  http_.Serve("/home.html", {"text/html", "<html><head><title>Home</title></head></html>"});
  Trellctl ctl(dir_, "session", {"session"}, fifo_);
  Line("create 1 new " + http_.UrlOn("localhost", "/start.html"));
  ASSERT_TRUE(ctl.WaitFor({{"name", "load-event"}, {"phase", "1"}})) << ctl.process().Stderr();
  Line("allow navigation localhost");
  Line("refuse navigation '*'");
  // Long: a rule that did not answer shows as a failure, not as the timeout's default.
  Line("decide 1 navigation --timeout 600000");
  Line("eval 1 \"location.href = '" + http_.Url("/away.html") + "'; 1\" --id 1");
  ASSERT_TRUE(ctl.WaitFor({{"name", "decision-request"}, {"url", http_.Url("/away.html")}}));
  Line("eval 1 \"location.href = '" + http_.UrlOn("localhost", "/home.html") + "'; 1\" --id 2");
  EXPECT_TRUE(ctl.WaitFor({{"name", "title-changed"}, {"title", "Home"}}));
  for (const JsonObject& n : ctl.Notifications()) {
    EXPECT_FALSE(n.at("name") == "load-event" && n.count("url") && n.at("url") == http_.Url("/away.html"));
  }
  Line("close 1");
  EndInput();
  EXPECT_EQ(ctl.process().WaitExit(), 0) << ctl.process().Stderr();
}

struct ErrorCase {
  const char* name;
  enum Setup { kNothing, kStaleSocket, kRunning } setup;
  std::vector<std::string> args;
  std::string input;
  int exit_code;
  std::vector<std::string> stderr_has;  // in this order
};

class TrellctlErrorTest : public ::testing::Test {};

TEST_F(TrellctlErrorTest, EachFailureHasItsMessageAndExitStatus) {
  const ErrorCase cases[] = {
      {"program not found", ErrorCase::kNothing, {"--program", "/nonexistent/TrellExternal", "session", "--start"}, "",
       3, {"TrellExternal not found", "/nonexistent/TrellExternal"}},
      {"not running", ErrorCase::kNothing, {"session"}, "", 4, {"not running (no socket at"}},
      {"socket refused", ErrorCase::kStaleSocket, {"session"}, "", 4, {"connection refused at"}},
      {"bad XID, the session goes on", ErrorCase::kRunning, {"session"},
       "create 1 0x1234 about:blank\nwait connected 30\n", 5, {"line 1: bad XID 0x1234: no such window"}},
      {"unknown command, the session goes on", ErrorCase::kRunning, {"session"},
       "frobnicate 1\nwait connected 30\n", 7, {"line 1: unknown command 'frobnicate'"}},
      {"malformed lines, the session goes on", ErrorCase::kRunning, {"session"},
       "load 1\nnav 1 sideways\ncall 1 'f\nwait 999\nwait connected 30\n", 8,
       {"line 1: usage: load ID URL", "line 2: bad navigation 'sideways'", "line 3: unterminated quote",
        "line 4: unknown notification type '999'"}},
      {"wait times out", ErrorCase::kRunning, {"session"}, "wait popup-requested 0.5\nwait connected 30\n", 6,
       {"line 1: wait popup-requested timed out"}},
      {"unknown verb", ErrorCase::kNothing, {"frob"}, "", 2, {"unknown verb 'frob'"}},
      {"bad option", ErrorCase::kNothing, {"open", "http://x/", "--size", "big"}, "", 2, {"bad --size 'big'"}},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    std::optional<Program> program;
    std::unique_ptr<HostConnection> keeper;
    if (c.setup == ErrorCase::kStaleSocket) {
      // A socket file that nobody accepts on: what a killed program leaves behind.
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, SocketPathIn(dir).c_str());
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
      close(fd);
    } else if (c.setup == ErrorCase::kRunning) {
      program.emplace(dir);
      ASSERT_TRUE(program->WaitListening());
    }
    std::string input = dir.path() + "/input";
    std::ofstream(input) << c.input;
    Trellctl ctl(dir, "trellctl", c.args, input);
    EXPECT_EQ(ctl.process().WaitExit(), c.exit_code) << ctl.process().Stderr();
    std::string err = ctl.process().Stderr();
    size_t at = 0;
    for (const std::string& text : c.stderr_has) {
      size_t found = err.find(text, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << text << "\nin: " << err;
      if (found != std::string::npos) at = found;
    }
    if (c.setup == ErrorCase::kRunning && c.exit_code != 6) {
      // The lines after the bad ones ran: the greeting was waited for and printed.
      ctl.Notifications();
      EXPECT_NE(ctl.process().Stdout().find("\"name\":\"connected\""), std::string::npos);
    }
  }
}

TEST_F(TrellctlErrorTest, EveryVerbExplainsItself) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "usage: trellctl [--json|--text]"},  {{"open", "--help"}, "usage: trellctl open URL"},
      {{"session", "--help"}, "usage: trellctl session"}, {{"watch", "--help"}, "usage: trellctl watch"},
      {{"shot", "--help"}, "usage: trellctl shot URL OUT.png"},
      {{"help", "session"}, "wait TYPE [SECONDS]"},
  };
  TestDir dir;
  for (const auto& [args, text] : cases) {
    Trellctl ctl(dir, "help", args, "/dev/null");
    EXPECT_EQ(ctl.process().WaitExit(), 0);
    EXPECT_NE(ctl.process().Stdout().find(text), std::string::npos) << ctl.process().Stdout();
  }
}

// The pixels of an 8-bit RGB or RGBA PNG (not interlaced), as 0xRRGGBBAA; empty when it is not one.
struct Png {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(uint32_t x, uint32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

std::optional<Png> ReadPng(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(file[at])) << 24 | static_cast<uint8_t>(file[at + 1]) << 16 |
           static_cast<uint8_t>(file[at + 2]) << 8 | static_cast<uint8_t>(file[at + 3]);
  };
  Png png;
  size_t channels = 0;
  std::string packed;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = u32(at);
    const std::string type = file.substr(at + 4, 4);
    if (at + 12 + length > file.size()) return std::nullopt;
    if (type == "IHDR") {
      png.width = u32(at + 8);
      png.height = u32(at + 12);
      if (file[at + 16] != 8 || file[at + 20] != 0) return std::nullopt;  // 8 bits, not interlaced
      channels = file[at + 17] == 6 ? 4 : file[at + 17] == 2 ? 3 : 0;
    } else if (type == "IDAT") {
      packed += file.substr(at + 8, length);
    }
    at += 12 + length;
  }
  if (png.width == 0 || channels == 0) return std::nullopt;
  const size_t stride = png.width * channels, row = stride + 1;
  std::vector<uint8_t> raw(row * png.height);
  uLongf size = raw.size();
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK ||
      size != raw.size()) {
    return std::nullopt;
  }
  // Each row behind its filter: none, sub, up, average or Paeth, against the row above as undone.
  std::vector<uint8_t> above(stride, 0), line(stride);
  for (uint32_t y = 0; y < png.height; ++y) {
    const uint8_t filter = raw[y * row];
    const uint8_t* in_row = &raw[y * row + 1];
    for (size_t i = 0; i < stride; ++i) {
      const int a = i >= channels ? line[i - channels] : 0, b = above[i], c = i >= channels ? above[i - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: return std::nullopt;
      }
      line[i] = static_cast<uint8_t>(in_row[i] + predicted);
    }
    for (uint32_t x = 0; x < png.width; ++x) {
      const uint8_t* p = &line[x * channels];
      png.pixels.push_back(uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | (channels == 4 ? p[3] : 0xFF));
    }
    above = line;
  }
  return png;
}

// `shot` starts a program of its own that needs no display (the one named is not there), and
// writes the page at its size and scale; a page that does not load writes nothing.
TEST_F(TrellctlErrorTest, ShotWritesThePageAsAPngWithNoDisplay) {
  HttpServer http;
  http.Serve("/quadrants.html",
             {"text/html",
              "<html><head><style>body{margin:0}div{position:absolute;width:160px;height:100px}</style></head><body>"
              "<div style='left:0;top:0;background:#ff0000'></div><div style='left:160px;top:0;background:#00ff00'></div>"
              "<div style='left:0;top:100px;background:#0000ff'></div>"
              "<div style='left:160px;top:100px;background:#ffff00'></div></body></html>"});
  // The page as it stands once the shot is taken, not an older picture of it still on its way:
  // this one turns green as the shot marks its frames drawn (through its title).
  http.Serve("/turns.html", {"text/html",
                             "<html><head><title>Red</title></head><body style='margin:0;background:#ff0000'><script>"
                             "new MutationObserver(() => { document.body.style.background = '#00ff00'; })"
                             ".observe(document.querySelector('title'), {childList: true});</script></body></html>"});
  struct Area {
    uint32_t x, y, width, height, rgba;  // logical pixels
  };
  struct Shot {
    const char* name;
    const char* path;
    uint32_t width, height, scale;
    std::vector<Area> areas;
  };
  const std::vector<Area> quadrants = {{0, 0, 160, 100, 0xFF0000FF}, {160, 0, 160, 100, 0x00FF00FF},
                                       {0, 100, 160, 100, 0x0000FFFF}, {160, 100, 160, 100, 0xFFFF00FF}};
  const Shot shots[] = {
      {"scale 1", "/quadrants.html", 320, 200, 1, quadrants},
      {"scale 2", "/quadrants.html", 320, 200, 2, quadrants},
      {"a page that changes as the shot is taken", "/turns.html", 64, 32, 1, {{0, 0, 64, 32, 0x00FF00FF}}},
  };
  for (const Shot& shot : shots) {
    SCOPED_TRACE(shot.name);
    TestDir dir;
    const std::string out = dir.work() + "/page.png";
    const std::string size = std::to_string(shot.width) + "x" + std::to_string(shot.height);
    Trellctl ctl(dir, "shot", {"shot", http.Url(shot.path), out, "--size", size, "--scale", std::to_string(shot.scale)},
                 "/dev/null", {{"TRELL_PROGRAM", ProgramPath()}, {"DISPLAY", ":79"}});
    ASSERT_EQ(ctl.process().WaitExit(), 0) << ctl.process().Stderr();
    auto png = ReadPng(out);
    ASSERT_TRUE(png) << "not a PNG: " << out;
    EXPECT_EQ(png->width, shot.width * shot.scale);
    EXPECT_EQ(png->height, shot.height * shot.scale);
    // Each area's corners, in the PNG's pixels.
    for (const Area& a : shot.areas) {
      const uint32_t left = a.x * shot.scale, top = a.y * shot.scale;
      const uint32_t right = (a.x + a.width) * shot.scale - 1, bottom = (a.y + a.height) * shot.scale - 1;
      for (uint32_t y : {top, bottom}) {
        for (uint32_t x : {left, right}) EXPECT_EQ(png->At(x, y), a.rgba) << x << "," << y;
      }
    }
    // The program it started is gone, and so is the folder it listened in.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.runtime()), std::filesystem::directory_iterator()), 0);
  }
  struct Failure {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* says;
  };
  // A port nothing listens on (just let go of).
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof any;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length), 0);
  close(probe);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(any.sin_port)) + "/";
  const Failure failures[] = {
      {"a page that does not load", {refused}, 1, "the page did not load"},
      {"a scale of 3", {http.Url("/quadrants.html"), "--scale", "3"}, 2, "the scale is 1 or 2"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    TestDir dir;
    const std::string out = dir.work() + "/page.png";
    std::vector<std::string> args = {"shot", f.args[0], out};
    args.insert(args.end(), f.args.begin() + 1, f.args.end());
    Trellctl ctl(dir, "shot", args, "/dev/null", {{"TRELL_PROGRAM", ProgramPath()}, {"DISPLAY", ":79"}});
    EXPECT_EQ(ctl.process().WaitExit(), f.exit_code) << ctl.process().Stderr();
    EXPECT_NE(ctl.process().Stderr().find(f.says), std::string::npos) << ctl.process().Stderr();
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// `open` starts the program itself, shows the page in its window and ends both when the window
// is closed.
TEST_F(TrellctlErrorTest, OpenStartsTheProgramAndEndsWithItsWindow) {
  TestDir dir;
  HttpServer http;
  http.Serve("/green.html", {"text/html", "<html><body style='margin:0;background:#00ff00'></body></html>"});
  XClient x(SharedXServer().display());
  Trellctl ctl(dir, "open", {"open", http.Url("/green.html"), "--size", "320x240"}, "/dev/null",
               {{"TRELL_PROGRAM", ProgramPath()}});
  auto created = ctl.WaitFor({{"name", "browser-created"}});
  ASSERT_TRUE(created) << ctl.process().Stderr();
  ASSERT_TRUE(ctl.WaitFor({{"name", "load-event"}, {"phase", "1"}}));
  std::string err = ctl.process().Stderr();
  size_t at = err.find("(pid ");
  ASSERT_NE(at, std::string::npos) << err;
  pid_t program = std::stoi(err.substr(at + 5));
  Window browser_window = std::stoul(created->at("browser_window"));
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  ASSERT_TRUE(XQueryTree(x.display(), browser_window, &root, &parent, &children, &count));
  if (children) XFree(children);
  EXPECT_EQ(x.GetGeometry(parent).width, 320);
  EXPECT_TRUE(WaitUntil([&] { return x.PixelAt(parent, 160, 120) == 0x00ff00; }));

  // What a window manager sends when the user closes the window.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = parent;
  event.xclient.message_type = XInternAtom(x.display(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = XInternAtom(x.display(), "WM_DELETE_WINDOW", False);
  XSendEvent(x.display(), parent, False, NoEventMask, &event);
  XSync(x.display(), False);
  EXPECT_EQ(ctl.process().WaitExit(), 0) << ctl.process().Stderr();
  EXPECT_TRUE(WaitUntil([&] { return kill(program, 0) != 0; })) << "the program ended with its last window";
  if (kill(program, 0) == 0) kill(program, SIGKILL);
}

}  // namespace
}  // namespace harness
