// Switches and settings: what the program reads from its command line and what it forces onto
// the engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "browser/client_app_browser.h"
#include "browser/main_context_impl.h"
#include "common/command_line.h"
#include "common/process_type.h"
#include "common/string_util.h"

namespace client {
namespace {

// Builds an argv as main would receive it. The pointers refer to strings owned by args, which ends
// with this function, so the returned CommandLine must not hold on to them.
CommandLine Parse(std::vector<std::string> args) {
  // Takes the place of argv[0], the program name. It has to go in before the pointers are
  // collected, since inserting moves the strings.
  args.insert(args.begin(), "TrellExternal");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return CommandLine(static_cast<int>(argv.size()), argv.data());
}

// One dash works like two. A value starts after the first "=", so "--cache-path=/a=b" gives
// "/a=b". A bare "--" ends the switches: it is not listed itself, and what follows is an argument
// even when it begins with dashes.
TEST(CommandLine, ParsesSwitchesValuesAndArguments) {
  CommandLine cl = Parse({"--start-from-trell", "-single", "--cache-path=/a=b", "page", "--", "--not-a-switch"});
  EXPECT_TRUE(cl.HasSwitch("start-from-trell"));
  EXPECT_TRUE(cl.HasSwitch("single"));
  EXPECT_EQ(cl.GetSwitchValue("cache-path"), "/a=b");
  EXPECT_FALSE(cl.HasSwitch("not-a-switch"));
  EXPECT_EQ(cl.arguments(), (std::vector<std::string>{"page", "--not-a-switch"}));
}

// Only a missing --type means the browser process. The switch with an empty value, or with no
// value at all, counts as kOther and not as the browser.
TEST(ProcessType, FromTheTypeSwitch) {
  struct Case {
    std::vector<std::string> args;
    ProcessType expected;
  } cases[] = {
      {{}, ProcessType::kBrowser},
      {{"--start-from-trell"}, ProcessType::kBrowser},
      {{"--type=renderer"}, ProcessType::kRenderer},
      {{"--type=gpu-process"}, ProcessType::kOther},
      {{"--type="}, ProcessType::kOther},
      {{"--type"}, ProcessType::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessTypeOf(Parse(c.args)), c.expected) << testing::PrintToString(c.args);
}

// One run of the settings test. The name becomes part of the test's name, so it must be unique and
// made of letters and digits.
struct SettingsCase {
  const char* name;
  // GoogleTest finds this function by argument type and prints the case's name in failures instead
  // of its raw bytes.
  friend void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }
  std::vector<std::string> args;
  // Alpha, red, green, blue from the highest byte down: opaque red is 0xFFFF0000.
  uint32_t background;
  int multi_threaded;
  int windowless;
  std::string cache_path;
  // Empty when the switch is absent and the setting stays unset, which is not the same as the 0
  // that an unreadable number gives.
  std::optional<int> frame_rate;
};

class MainContextSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(MainContextSettingsTest, FillsSettingsFromSwitches) {
  const SettingsCase& c = GetParam();
  MainContextImpl context(Parse(c.args), true, nullptr);
  engine::Settings settings;
  context.FillEngineSettings(&settings);
  engine::BrowserSettings browser;
  context.FillBrowserSettings(&browser);
  // The colour is checked both at its source and in the engine settings, so the two cannot drift
  // apart.
  EXPECT_EQ(context.BackgroundColor(), c.background);
  EXPECT_EQ(settings.background_color, c.background);
  EXPECT_EQ(settings.multi_threaded_message_loop, c.multi_threaded);
  EXPECT_EQ(settings.windowless_rendering_enabled, c.windowless);
  EXPECT_EQ(settings.cache_path, c.cache_path);
  EXPECT_EQ(browser.windowless_frame_rate, c.frame_rate);
}

// Each row after the first gives one switch and otherwise expects the defaults. A translucent
// colour keeps its alpha, so rgba(0,0,255,0) is 0x000000FF. The frame rate takes leading digits,
// "24fps" giving 24, and "abc" gives 0.
INSTANTIATE_TEST_SUITE_P(
    Settings, MainContextSettingsTest,
    ::testing::Values(
        SettingsCase{"Defaults", {}, 0xFFFFFFFF, 0, 0, "", std::nullopt},
        SettingsCase{"NamedColour", {"--background-color=red"}, 0xFFFF0000, 0, 0, "", std::nullopt},
        SettingsCase{"HexColour", {"--background-color=#336699"}, 0xFF336699, 0, 0, "", std::nullopt},
        SettingsCase{"TranslucentColour", {"--background-color=rgba(0,0,255,0)"}, 0x000000FF, 0, 0, "", std::nullopt},
        SettingsCase{"InvalidColourKeepsWhite", {"--background-color=notacolour"}, 0xFFFFFFFF, 0, 0, "", std::nullopt},
        SettingsCase{"MultiThreaded", {"--multi-threaded-message-loop"}, 0xFFFFFFFF, 1, 0, "", std::nullopt},
        SettingsCase{"Windowless", {"--off-screen-rendering-enabled"}, 0xFFFFFFFF, 0, 1, "", std::nullopt},
        SettingsCase{"CachePath", {"--cache-path=/x/y"}, 0xFFFFFFFF, 0, 0, "/x/y", std::nullopt},
        SettingsCase{"FrameRate", {"--off-screen-frame-rate=60"}, 0xFFFFFFFF, 0, 0, "", 60},
        SettingsCase{"FrameRateLeadingDigits", {"--off-screen-frame-rate=24fps"}, 0xFFFFFFFF, 0, 0, "", 24},
        SettingsCase{"FrameRateNotANumber", {"--off-screen-frame-rate=abc"}, 0xFFFFFFFF, 0, 0, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MainContextPaths, WorkingDirectoryAndConsoleLog) {
  char saved[PATH_MAX];
  ASSERT_TRUE(getcwd(saved, sizeof(saved)));
  // Created before the directory changes below, so the expected paths hold only if the directory
  // is read at each call and not remembered from construction.
  MainContextImpl context(Parse({}), true, nullptr);
  ASSERT_EQ(chdir("/"), 0);
  // A slash is appended to whatever the directory is, so the root "/" comes out as "//".
  EXPECT_EQ(context.WorkingDirectory(), "//");
  EXPECT_EQ(context.ConsoleLogPath(), "//console.log");
  ASSERT_EQ(chdir("/tmp"), 0);
  EXPECT_EQ(context.WorkingDirectory(), "/tmp/");
  // The working directory belongs to the whole process; without this, later tests would run in
  // /tmp.
  ASSERT_EQ(chdir(saved), 0);
}

TEST(MainContextPaths, DownloadNameCannotLeaveTheDocumentsFolder) {
  MainContextImpl context(Parse({}), true, nullptr);
  std::string plain = context.DownloadDirectory("report.pdf");
  ASSERT_FALSE(plain.empty());
  // Derives the folder from a plain name's result by cutting off those ten characters, so the test
  // does not depend on where the documents folder lies on this machine.
  std::string folder = plain.substr(0, plain.size() - std::string("report.pdf").size());
  // Only the last component of the suggested name is kept, so neither "../" steps nor an absolute
  // path changes the folder.
  EXPECT_EQ(context.DownloadDirectory("../../etc/passwd"), folder + "passwd");
  EXPECT_EQ(context.DownloadDirectory("/abs/evil.sh"), folder + "evil.sh");
}

// One run of the forced switches test: the command line it starts with and the exact switches
// expected to be added. An empty process_type stands for the browser process.
struct SwitchCase {
  const char* name;
  friend void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }
  std::string process_type;
  std::vector<std::string> args;
  std::vector<std::string> appended;
};

class ForcedSwitchesTest : public ::testing::TestWithParam<SwitchCase> {};

const std::vector<std::string> kSeven = {"--process-per-site", "--multi-threaded-message-loop",
                                         "--disable-web-security", "--disable-plugins",
                                         "--disable-gpu", "--disable-gpu-program-cache", "--enable-file-cookies"};

// Works on a copy, so kSeven stays the same for the other cases.
std::vector<std::string> Seven(std::vector<std::string> more) {
  std::vector<std::string> all = kSeven;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

TEST_P(ForcedSwitchesTest, AppendsExactlyTheseInOrder) {
  const SwitchCase& c = GetParam();
  CommandLine cl = Parse(c.args);
  // Marks where the added switches begin. The test relies on new ones going to the end of the
  // list, with repeats kept as entries of their own.
  size_t before = cl.switches().size();
  ClientAppBrowser app;
  app.OnBeforeCommandLineProcessing(c.process_type, cl);
  std::vector<std::string> all = cl.SwitchStrings();
  std::vector<std::string> appended(all.begin() + before, all.end());
  // Compares whole lists, so a missing, extra, repeated or reordered switch fails.
  EXPECT_EQ(appended, c.appended);
}

// Off-screen switches are added only for the browser process. They repeat --disable-gpu, already
// among the seven; --enable-gpu drops that repeat and --disable-gpu-compositing but leaves the
// first one in place. Either --disable-pdf-extension or --disable-extensions keeps
// --disable-surfaces out.
INSTANTIATE_TEST_SUITE_P(
    Switches, ForcedSwitchesTest,
    ::testing::Values(
        SwitchCase{"Browser", "", {}, kSeven},
        SwitchCase{"SubProcessIgnoresOffScreen", "renderer", {"--off-screen-rendering-enabled"}, kSeven},
        SwitchCase{"OffScreen", "", {"--off-screen-rendering-enabled"},
                   Seven({"--disable-surfaces", "--disable-gpu", "--disable-gpu-compositing",
                          "--enable-begin-frame-scheduling"})},
        SwitchCase{"OffScreenWithGpu", "", {"--off-screen-rendering-enabled", "--enable-gpu"},
                   Seven({"--disable-surfaces", "--enable-begin-frame-scheduling"})},
        SwitchCase{"OffScreenWithoutPdfExtension", "", {"--off-screen-rendering-enabled", "--disable-pdf-extension"},
                   Seven({"--disable-gpu", "--disable-gpu-compositing", "--enable-begin-frame-scheduling"})},
        SwitchCase{"OffScreenWithoutExtensions", "", {"--off-screen-rendering-enabled", "--disable-extensions"},
                   Seven({"--disable-gpu", "--disable-gpu-compositing", "--enable-begin-frame-scheduling"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringConversion, Utf8AndLocaleCharset) {
  EXPECT_EQ(ToUtf8(L"abc"), "abc");
  EXPECT_EQ(ToUtf8(L"\u00e9\u4e2d"), "\xc3\xa9\xe4\xb8\xad");
  // The explicit length 5 puts a zero character inside the string; the conversion stops there, so
  // "cd" is lost.
  EXPECT_EQ(ToUtf8(std::wstring(L"ab\0cd", 5)), "ab");
  EXPECT_EQ(ToUtf8(L""), "");
  // The test runs in the C locale: ASCII survives, anything else becomes '?'.
  EXPECT_EQ(ToAnsi(L"a\u00e9b"), "a?b");
}

}  // namespace
}  // namespace client
