// The host link of the real program: greetings, isolation between hosts, and robustness against
// frames a host should not send.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "harness.h"

namespace harness {
namespace {

using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;

// Exercises the host socket of a freshly started program from the outside. A test opens host
// connections, takes their greetings, sends frames or raw bytes, and then judges the program by
// what the connections received, its trace output and whether it still runs. Silence is checked
// through a connection's history: after a greeting it must hold one frame, even after a further
// wait. Several tests greet a later host first, which shows that the program kept serving after
// the earlier input.
class HostLinkTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test talks to a program that never
  // began listening.
  void SetUp() override { ASSERT_TRUE(program_.WaitListening()) << program_.process().Stderr(); }

  // A new host that has received its greeting; returns its connection id.
  uint32_t Greeted(HostConnection& host) {
    auto greeting = host.WaitType(hostframe::kConnected);
    EXPECT_TRUE(greeting);
    // Zero stands for a missing greeting; the tests rely on real ids being nonzero.
    return greeting ? FrameReader(*greeting).connection_id() : 0;
  }

  // Must stay declared before program_, which is constructed from it and destroyed first.
  TestDir dir_;
  Program program_{dir_};
};

TEST_F(HostLinkTest, HostIsGreetedOnceBeforeAnythingElse) {
  HostConnection host(program_.SocketPath());
  ASSERT_TRUE(host.connected());
  auto greeting = host.WaitType(hostframe::kConnected);
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->size(), 144u);
  EXPECT_NE(FrameReader(*greeting).connection_id(), 0u);
  ASSERT_EQ(host.history().size(), 1u);
  EXPECT_EQ(host.history()[0], *greeting) << "the greeting is the first frame";
  // A second connection proves the program has moved on; the first host hears nothing more.
  HostConnection later(program_.SocketPath());
  Greeted(later);
  host.Pump(100ms);
  EXPECT_EQ(host.history().size(), 1u);
}

TEST_F(HostLinkTest, ThreeHostsAtOnceEachGetTheirOwnGreeting) {
  HostConnection a(program_.SocketPath()), b(program_.SocketPath()), c(program_.SocketPath());
  // The set drops duplicates, so ids 1, 2, 2 would leave a size of 2 and fail.
  std::set<uint32_t> ids = {Greeted(a), Greeted(b), Greeted(c)};
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.count(0));
}

TEST_F(HostLinkTest, OutboundUnknownAndUnmatchedCommandsChangeNothing) {
  HostConnection host(program_.SocketPath());
  uint32_t id = Greeted(host);
  FrameWriter created(hostframe::kBrowserCreated, id);
  created.Set(Field::kWindowId, 1);
  ASSERT_TRUE(host.Send(created));
  // The length word matches the 64 bytes sent and the magic is right, leaving the type 4242 as the
  // unknown part.
  std::vector<uint8_t> unknown(64, 0);
  hostframe::StoreU32(unknown.data(), 64);
  hostframe::StoreU32(unknown.data() + 4, hostframe::kMagic);
  hostframe::StoreU32(unknown.data() + 16, 4242);
  ASSERT_TRUE(host.SendBytes(unknown));
  FrameWriter close(hostframe::kCloseBrowser, id);
  // This test creates no browser, so no window id can match.
  close.Set(Field::kWindowId, 12345);
  ASSERT_TRUE(host.Send(close));
  // Garbage and impossible sizes on top: the scan must go on.
  ASSERT_TRUE(host.SendBytes({0, 0, 0, 0, 'i', 'p', 'c', '_', 1, 2, 3}));

  HostConnection other(program_.SocketPath());
  Greeted(other);
  host.Pump(100ms);
  EXPECT_EQ(host.history().size(), 1u) << "no command here may cause a notification";
  EXPECT_FALSE(host.closed());
  EXPECT_TRUE(program_.process().Running());
}

TEST_F(HostLinkTest, HostLeavingMidFrameLeavesOthersIntact) {
  HostConnection steady(program_.SocketPath());
  uint32_t steady_id = Greeted(steady);
  {
    HostConnection leaving(program_.SocketPath());
    Greeted(leaving);
    FrameWriter frame(hostframe::kLoadUrl);
    frame.Set(Field::kWindowId, 1).SetText(Field::kUrl, "http://half.test/");
    auto bytes = frame.Take();
    // Only the first half is sent before the scope ends the connection, so the frame is never
    // completed.
    bytes.resize(bytes.size() / 2);
    ASSERT_TRUE(leaving.SendBytes(bytes));
  }
  HostConnection newcomer(program_.SocketPath());
  uint32_t newcomer_id = Greeted(newcomer);
  // Compared only with the host still connected; reuse of the departed host's id would pass.
  EXPECT_NE(newcomer_id, steady_id);
  // The steady host's stream is still its own: a whole frame from it is taken, and the program
  // keeps serving everybody.
  FrameWriter close(hostframe::kCloseBrowser);
  close.Set(Field::kWindowId, 1);
  ASSERT_TRUE(steady.Send(close));
  HostConnection last(program_.SocketPath());
  Greeted(last);
  steady.Pump(100ms);
  EXPECT_FALSE(steady.closed());
  EXPECT_EQ(steady.history().size(), 1u);
  EXPECT_TRUE(program_.process().Running());
}

TEST_F(HostLinkTest, TraceLinesCarryTheirTimestampAndTheConnectionNotAnAddress) {
  HostConnection host(program_.SocketPath());
  uint32_t id = Greeted(host);
  std::string err = program_.process().Stderr();
  EXPECT_NE(err.find("] Wait for Client Connection\r\n"), std::string::npos) << err;
  char connect[64];
  // The id is printed in hex without padding: 26 gives HostIndex=0x1a.
  std::snprintf(connect, sizeof(connect), "] Host Connect: HostIndex=0x%x ErrorCode=0\r\n", id);
  EXPECT_NE(err.find(connect), std::string::npos) << err;
  // glibc's %p adds its own 0x, so a pointer printed after a literal 0x would show up doubled.
  EXPECT_EQ(err.find("HostIndex=0x0x"), std::string::npos) << "a heap address in the trace:\n" << err;
  EXPECT_EQ(err[0], '[');
  EXPECT_EQ(err[5], '-');
  EXPECT_EQ(err[24], ']');
}

TEST(TraceFileTest, ALinkAtTheTracePathIsNotFollowed) {
  TestDir dir;
  std::string victim = dir.path() + "/victim", trace = dir.path() + "/zkcipc.trace";
  { std::ofstream(victim) << "kept\n"; }
  // The link must exist before the program starts, which is why this test builds its own Program
  // instead of using the fixture.
  ASSERT_EQ(symlink(victim.c_str(), trace.c_str()), 0);
  ProgramOptions options;
  options.extra_env["ZKCIPC_TRACE"] = trace;
  Program program(dir, options);
  ASSERT_TRUE(program.WaitListening()) << program.process().Stderr();
  HostConnection host(program.SocketPath());
  ASSERT_TRUE(host.WaitType(hostframe::kConnected));
  // Truncating or appending through the link would both change this content.
  EXPECT_EQ(ReadFile(victim), "kept\n");
  EXPECT_TRUE(program.process().Running());
}

}  // namespace
}  // namespace harness
