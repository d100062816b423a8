// The SDK example and the toolkit hosts (GTK 3, Qt, Tk) against the real program: the page paints
// inside their window, the browser follows a resize the toolkit makes, and typed notifications
// reach them.
#include <gtest/gtest.h>

#include "browser_fixture.h"
#include "json_line.h"

namespace harness {
namespace {

struct HostCase {
  const char* name;
  std::vector<std::string> argv;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

std::vector<HostCase> Hosts() {
  const std::string bin = TRELL_EXAMPLES_BIN_DIR, source = TRELL_EXAMPLES_SOURCE_DIR;
  return {
      {"sdk", {bin + "/sdk_host"}},
      {"gtk3", {bin + "/gtk3_host"}},
      {"qt", {bin + "/qt_host"}},
      {"tk", {"/usr/bin/python3", source + "/tk_host.py"}},
  };
}

class ExampleHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(ExampleHostTest, ShowsThePageFollowsAResizeAndHearsTypedNotifications) {
  const HostCase& c = GetParam();
  if (!FileExists(c.argv.back())) GTEST_SKIP() << c.argv.back() << " was not built";
  TestDir dir;
  Program program(dir);
  ASSERT_TRUE(program.WaitListening());
  HttpServer http;
  http.Serve("/red.html", {"text/html", kRedPage});
  XClient x(SharedXServer().display());

  std::vector<std::string> argv = c.argv;
  for (const char* a : {"--url", "", "--size", "400x300", "--resize", "520x360"}) argv.push_back(a);
  argv[argv.size() - 5] = http.Url("/red.html");
  Process host(argv,
               {{"XDG_RUNTIME_DIR", dir.runtime()}, {"HOME", dir.home()}, {"DISPLAY", SharedXServer().display()},
                {"TRELL_PROGRAM", ProgramPath()}, {"QT_QPA_PLATFORM", "xcb"},
                {"PYTHONDONTWRITEBYTECODE", "1"}},
               dir.work(), dir.path() + "/host");
  auto line_value = [&](const std::string& prefix) -> std::optional<std::string> {
    for (const std::string& line : Lines(host.Stdout())) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitUntil([&] { return line_value("resized ").has_value() || !host.Running(); }))
      << host.Stdout() << host.Stderr();
  ASSERT_TRUE(line_value("host-window ")) << host.Stdout() << host.Stderr();
  ASSERT_TRUE(line_value("browser-created ")) << host.Stdout() << host.Stderr();
  EXPECT_EQ(line_value("load-finished "), http.Url("/red.html"));
  Window host_window = std::stoul(*line_value("host-window "), nullptr, 16);
  Window browser_window = std::stoul(*line_value("browser-created "), nullptr, 16);

  // The toolkit resized its window; the browser follows without a command.
  EXPECT_TRUE(WaitUntil([&] {
    auto g = x.GetGeometry(browser_window);
    return g.width == 520 && g.height == 360;
  })) << x.GetGeometry(browser_window).width << "x" << x.GetGeometry(browser_window).height;
  EXPECT_TRUE(WaitUntil([&] { return x.PixelAt(host_window, 500, 340) == 0xff0000; }))
      << std::hex << x.PixelAt(host_window, 500, 340);
  EXPECT_TRUE(WaitUntil([&] { return line_value("title ") == std::string("Red page"); })) << host.Stdout();
}

INSTANTIATE_TEST_SUITE_P(Hosts, ExampleHostTest, ::testing::ValuesIn(Hosts()),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether the example host has printed `line`, whole, so far.
bool PrintedLine(const Process& host, const std::string& line) {
  for (const std::string& l : Lines(host.Stdout())) {
    if (l == line) return true;
  }
  return false;
}

// The app example serves its page, stylesheet and script from memory, answers the page's request
// and posts to it.
TEST(AppHostExampleTest, ServesItsAppFromMemoryAndTalksToIt) {
  const std::string app_host = std::string(TRELL_EXAMPLES_BIN_DIR) + "/app_host";
  if (!FileExists(app_host)) GTEST_SKIP() << app_host << " was not built";
  TestDir dir;
  Program program(dir);
  ASSERT_TRUE(program.WaitListening());
  Process host({app_host, "--exit-after", "title App ready"},
               {{"XDG_RUNTIME_DIR", dir.runtime()}, {"HOME", dir.home()}, {"DISPLAY", SharedXServer().display()},
                {"TRELL_PROGRAM", ProgramPath()}},
               dir.work(), dir.path() + "/host");
  auto has = [&](const std::string& line) { return PrintedLine(host, line); };
  ASSERT_TRUE(WaitUntil([&] { return has("title App ready") || !host.Running(); })) << host.Stdout() << host.Stderr();
  EXPECT_TRUE(has("title App ready")) << host.Stdout() << host.Stderr() << program.process().Stderr();
  for (const char* path : {"index.html", "style.css", "app.js"}) {
    EXPECT_TRUE(has(std::string("served app://bundle/") + path + " 200")) << path << "\n" << host.Stdout();
  }
  EXPECT_TRUE(has("page-message {\"want\":\"time\"}")) << host.Stdout();
}

// The site example keeps its browser on its site and hands other addresses to the opener it is given.
TEST(SiteHostExampleTest, StaysOnItsSiteAndOpensTheRestOutside) {
  const std::string site_host = std::string(TRELL_EXAMPLES_BIN_DIR) + "/site_host";
  if (!FileExists(site_host)) GTEST_SKIP() << site_host << " was not built";
  HttpServer site, elsewhere("127.0.0.2");
  elsewhere.Serve("/away.html", {"text/html", "<html><head><title>Away</title></head></html>"});
  site.Serve("/home.html", {"text/html", "<html><head><title>Home</title></head></html>"});
  // A person clicks a link elsewhere; refused, the page goes to another page of its own site. What the
  // page does by itself elsewhere opens nothing.
  site.Serve("/start.html",
             {"text/html", "<html><head><title>Start</title></head><body style='margin:0'>"
                           "<a id=a href='" + elsewhere.Url("/away.html") +
                               "' style='display:block;height:100vh'>away</a><script>"
                               "a.onclick = () => setTimeout(() => location.href = '/home.html', 200);"
                               "addEventListener('load', () => location.href = '" + elsewhere.Url("/script.html") +
                               "');"
                               "</script></body></html>"});
  TestDir dir;
  Program program(dir);
  ASSERT_TRUE(program.WaitListening());
  Process host({site_host, "--url", site.Url("/start.html"), "--opener", "/bin/true"},
               {{"XDG_RUNTIME_DIR", dir.runtime()}, {"HOME", dir.home()}, {"DISPLAY", SharedXServer().display()},
                {"TRELL_PROGRAM", ProgramPath()}},
               dir.work(), dir.path() + "/host");
  auto has = [&](const std::string& line) { return PrintedLine(host, line); };
  ASSERT_TRUE(WaitUntil([&] { return has("refused " + elsewhere.Url("/script.html")) || !host.Running(); }))
      << host.Stdout() << host.Stderr();
  Window window = 0;
  for (const std::string& l : Lines(host.Stdout())) {
    if (l.rfind("host-window ", 0) == 0) window = std::stoul(l.substr(12), nullptr, 16);
  }
  ASSERT_TRUE(window);
  XClient x(SharedXServer().display());
  int root_x = 0, root_y = 0;
  x.ToRoot(window, 400, 300, &root_x, &root_y);
  x.Click(root_x, root_y);
  EXPECT_TRUE(WaitUntil([&] { return has("title Home") || !host.Running(); })) << host.Stdout() << host.Stderr();
  EXPECT_TRUE(has("title Home")) << host.Stdout() << host.Stderr() << program.process().Stderr();
  EXPECT_FALSE(has("opened " + elsewhere.Url("/script.html"))) << host.Stdout();
  EXPECT_TRUE(has("opened " + elsewhere.Url("/away.html"))) << host.Stdout();
  EXPECT_TRUE(has("stayed " + site.Url("/home.html"))) << host.Stdout();
  EXPECT_FALSE(has("title Away")) << host.Stdout();
}

}  // namespace
}  // namespace harness
