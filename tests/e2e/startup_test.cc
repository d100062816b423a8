// The program's start-up as a host sees it: launch switch, sub-process path, single instance,
// the poke, engine start-up and where WebKit keeps its data.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

#include "harness.h"
#include "http_server.h"
#include "x11_client.h"

namespace harness {
namespace {

// Launches the real program as a child process and judges start-up by what a host can observe:
// exit codes, files left behind, X client messages and frames on the host link. Each test makes
// its own TestDir and fills any ProgramOptions before constructing Program, which takes them.
// Tests that need a running instance first wait for WaitListening, and those that talk to it then
// open a HostConnection and wait for kConnected before going on. File and window checks on a
// program that should end come after WaitExit, so they see its final state.
constexpr char kLockName[] = "APP_TRELLEXTERNALqz_vx_global_only_mutex";

struct QuietCase {
  const char* name;
  // GoogleTest finds this friend by argument-dependent lookup and prints the case's name in
  // failures instead of a dump of the struct.
  friend void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }
  std::vector<std::string> args;
};

// Processes that must leave at once without touching the lock, the socket or the display.
class QuietExitTest : public ::testing::TestWithParam<QuietCase> {};

TEST_P(QuietExitTest, ExitsZeroWithoutLockSocketOrDisplay) {
  TestDir dir;
  TrapDisplay trap;
  ProgramOptions options;
  options.args = GetParam().args;
  options.environment_args = false;
  options.display = trap.display();
  Program program(dir, options);
  // Waiting for the exit comes first: a lock, socket or display connection made late in the run
  // would slip past checks made earlier.
  EXPECT_EQ(program.process().WaitExit(), 0);
  EXPECT_FALSE(FileExists(dir.runtime() + "/" + kLockName));
  EXPECT_FALSE(FileExists(program.SocketPath()));
  EXPECT_FALSE(trap.Connected()) << "the program connected to the X display";
}

// The last two cases carry the launch switch and must still exit, so a `--type` switch outweighs
// it, even one with an empty value.
INSTANTIATE_TEST_SUITE_P(
    Startup, QuietExitTest,
    ::testing::Values(QuietCase{"NoLaunchSwitch", {}},
                      QuietCase{"OtherSwitchesOnly", {"--background-color=red", "--multi-threaded-message-loop"}},
                      QuietCase{"RendererType", {"--type=renderer"}},
                      QuietCase{"UtilityTypeWithLaunchSwitch", {"--type=utility", "--start-from-trell"}},
                      QuietCase{"EmptyType", {"--type=", "--start-from-trell"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SecondInstanceCase {
  const char* name;
  friend void PrintTo(const SecondInstanceCase& c, std::ostream* os) { *os << c.name; }
  bool instance_window;
};

class SecondInstanceTest : public ::testing::TestWithParam<SecondInstanceCase> {};

TEST_P(SecondInstanceTest, ExitsMinusOneAndPokesOnlyTheInstanceWindow) {
  TestDir dir;
  Program first(dir);
  // The second program may start only once the first is listening; otherwise either could become
  // the first instance.
  ASSERT_TRUE(first.WaitListening()) << first.process().Stderr();

  XClient x(SharedXServer().display());
  Window instance = x.CreateWindow(GetParam().instance_window ? "APP_TRELLEXTERNAL" : "SOMETHING_ELSE", 0, 0, 50, 50);
  // This name begins with the instance window's name, so a search that matched prefixes would poke
  // it and fail the bystander check below.
  Window bystander = x.CreateWindow("APP_TRELLEXTERNAL_NOT", 60, 0, 50, 50);

  Program second(dir);
  // An exit status keeps only the low eight bits, so -1 arrives as 255.
  EXPECT_EQ(second.process().WaitExit(), 255);

  auto messages = x.TakeClientMessages(instance, "WM_COPYDATA");
  if (GetParam().instance_window) {
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].format, 8);
    // With format 8 an X client message carries its data as 20 single bytes; all of them must be
    // zero.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(messages[0].data.b[i], 0) << "byte " << i;
  } else {
    EXPECT_TRUE(messages.empty());
  }
  EXPECT_TRUE(x.TakeClientMessages(bystander, "WM_COPYDATA").empty());
  EXPECT_TRUE(first.process().Running()) << "the first instance must be untouched";
}

INSTANTIATE_TEST_SUITE_P(Startup, SecondInstanceTest,
                         ::testing::Values(SecondInstanceCase{"WithInstanceWindow", true},
                                           SecondInstanceCase{"WithoutInstanceWindow", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, RunsWithWebKitAndKeepsItsDataBesideTheProgram) {
  TestDir dir;
  ProgramOptions options;
  options.private_copy = true;
  // The cache path given here must have no effect: the test expects this folder never to appear.
  options.args = {"--start-from-trell", "--cache-path=" + dir.path() + "/elsewhere"};
  Program program(dir, options);
  ASSERT_TRUE(program.WaitListening()) << program.process().Stderr();

  HostConnection host(program.SocketPath());
  ASSERT_TRUE(host.WaitType(hostframe::kConnected));
  EXPECT_TRUE(program.process().Running()) << "nothing may quit the program before its first window";

  // WebKit creates its stores lazily; the folder beside the program is what must exist now.
  EXPECT_TRUE(FileExists(program.bin_dir() + "/cache"));
  EXPECT_FALSE(FileExists(dir.path() + "/elsewhere"));
  EXPECT_TRUE(ListFiles(dir.home() + "/.cache").empty());
  EXPECT_TRUE(ListFiles(dir.home() + "/.local/share").empty());
}

TEST(Startup, ProgramNoHostCanReachEndsWithAnError) {
  TestDir dir;
  // Something that is not a socket already holds the host link's name.
  ASSERT_EQ(mkdir(SocketPathIn(dir).c_str(), 0700), 0);
  // Binding a socket fails when its path already exists, and a directory cannot be unlinked like a
  // stale socket file.
  Program program(dir);
  EXPECT_EQ(program.process().WaitExit(), 1);
  // The message ties the failure to the host link, since exit code 1 alone could have another
  // cause.
  EXPECT_NE(program.process().Stderr().find("host link cannot listen"), std::string::npos)
      << program.process().Stderr();
}

TEST(Startup, TerminationSignalShutsDownInOrder) {
  TestDir dir;
  Program program(dir);
  ASSERT_TRUE(program.WaitListening()) << program.process().Stderr();
  // Sent only after listening begins, because a signal arriving too early could meet the default
  // action and kill the process outright.
  program.process().Signal(SIGTERM);
  EXPECT_EQ(program.process().WaitExit(), 0) << program.process().Stderr();
  // A socket file outlives a process that is merely killed, so its absence shows that the shutdown
  // removed it.
  EXPECT_FALSE(FileExists(program.SocketPath())) << "the host link must be gone after shutdown";
}

TEST(Startup, MultiThreadedLoopServesHosts) {
  TestDir dir;
  ProgramOptions options;
  options.args = {"--start-from-trell", "--multi-threaded-message-loop"};
  Program program(dir, options);
  ASSERT_TRUE(program.WaitListening()) << program.process().Stderr();
  HostConnection host(program.SocketPath());
  ASSERT_TRUE(host.WaitType(hostframe::kConnected));
  // The host is still connected here, so shutdown must also cope with an open connection.
  program.process().Signal(SIGTERM);
  EXPECT_EQ(program.process().WaitExit(), 0) << program.process().Stderr();
}

// A short silent WAV: enough for the media framework to start in the web process.
std::string SilentWav() {
  // 800 samples at 8000 Hz last a tenth of a second; at two bytes each they take 1600 bytes.
  const uint32_t samples = 800, data_size = samples * 2;
  std::string wav = "RIFF";
  // RIFF numbers are little-endian, so the low byte goes first: 1636 (0x664) is written as 64 06
  // 00 00.
  auto u32 = [&wav](uint32_t v) { for (int i = 0; i < 4; ++i) wav += static_cast<char>(v >> (8 * i)); };
  auto u16 = [&wav](uint16_t v) { wav += static_cast<char>(v); wav += static_cast<char>(v >> 8); };
  // The RIFF size counts all that follows it: 4 bytes for "WAVE", 24 for the format chunk, 8 for
  // the data header, then the samples, 1636 in all.
  u32(36 + data_size);
  wav += "WAVEfmt ";
  // A 16-byte format chunk: PCM, one channel, 8000 samples and 16000 bytes a second, 2 bytes per
  // sample frame, 16 bits per sample.
  u32(16); u16(1); u16(1); u32(8000); u32(16000); u16(2); u16(16);
  wav += "data";
  u32(data_size);
  wav.append(data_size, '\0');
  return wav;
}

TEST(Startup, PagesWithMediaWriteNothingUnderTheUsersFolders) {
  TestDir dir;
  ProgramOptions options;
  options.private_copy = true;
  Program program(dir, options);
  ASSERT_TRUE(program.WaitListening()) << program.process().Stderr();
  HttpServer http;
  http.Serve("/a.wav", {"audio/wav", SilentWav()});
  http.Serve("/media.html", {"text/html",
                             "<html><body><audio id=a src='/a.wav' preload=auto></audio><script>"
                             "var a = document.getElementById('a');"
                             "a.oncanplay = a.onerror = function() { document.title = 'media:' + (a.error ? 'error' : 'ready'); };"
                             "</script></body></html>"});
  XClient x(SharedXServer().display());
  Window window = x.CreateWindow("host", 0, 0, 300, 200);
  HostConnection host(program.SocketPath());
  ASSERT_TRUE(host.WaitType(hostframe::kConnected));
  hostframe::FrameWriter create(hostframe::kCreateBrowser);
  create.Set(hostframe::Field::kWindowId, 1).Set(hostframe::Field::kParentWindow, window);
  create.SetText(hostframe::Field::kUrl, http.Url("/media.html"));
  ASSERT_TRUE(host.Send(create));
  // Once the page has heard from its media element, the media framework has started.
  EXPECT_TRUE(host.WaitFrame([](const hostframe::FrameReader& f) {
    // A prefix match accepts both "media:ready" and "media:error", and passes over any title sent
    // before the audio element reports.
    return f.type() == hostframe::kTitleChanged && f.GetText(hostframe::Field::kTitle).rfind("media:", 0) == 0;
  })) << program.process().Stderr();
  // Comparing with an empty list rather than calling empty() makes a failure print the stray
  // files.
  EXPECT_EQ(ListFiles(dir.home() + "/.cache"), std::vector<std::string>{});
  EXPECT_EQ(ListFiles(dir.home() + "/.local/share"), std::vector<std::string>{});
  x.DestroyWindow(window);
}

}  // namespace
}  // namespace harness
