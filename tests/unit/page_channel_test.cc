// The direct channel between the program and a web process: its frames, and one end talking to
// the other over a real socket pair on a private main context.
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "common/page_channel.h"

namespace client {
namespace {

std::string Wire(uint64_t page_id, const ProcessMessage& message) {
  std::string out;
  AppendChannelFrame(page_id, message, &out);
  return out;
}

ChannelCut Cut(const std::string& bytes, size_t* used, ChannelFrame* frame) {
  return CutChannelFrame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), used, frame);
}

void PutU32At(std::string* bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(ChannelFrame, FramesCutFromAStreamAtEveryByteComeOutWhole) {
  const std::vector<std::pair<uint64_t, ProcessMessage>> sent = {
      {7, {"ResponseFunc.Message", {Value::String("a"), Value::Int(5), Value::List({Value::Bool(true), Value()})}}},
      {uint64_t{1} << 40, {"V8Invoke.Message", {Value::String("echo"), Value::String(std::string(70000, 'x'))}}},
      {3, {"", {}}},
  };
  std::string stream;
  for (const auto& [page, message] : sent) stream += Wire(page, message);
  // Whatever piece of the stream has arrived, what is cut from it is whole frames, in order.
  for (size_t arrived = 0; arrived <= stream.size(); arrived += (arrived < 200 ? 1 : 997)) {
    std::string have = stream.substr(0, arrived);
    size_t at = 0, count = 0;
    for (;;) {
      size_t used = 0;
      ChannelFrame frame;
      ChannelCut cut = CutChannelFrame(reinterpret_cast<const uint8_t*>(have.data()) + at, have.size() - at, &used,
                                       &frame);
      ASSERT_NE(cut, ChannelCut::kBroken) << "at " << arrived;
      if (cut == ChannelCut::kNeedMore) break;
      ASSERT_LT(count, sent.size());
      EXPECT_EQ(frame.page_id, sent[count].first);
      EXPECT_EQ(frame.message.name, sent[count].second.name);
      EXPECT_EQ(frame.message.args, sent[count].second.args);
      at += used;
      ++count;
    }
    if (arrived == stream.size()) {
      EXPECT_EQ(count, sent.size());
    }
  }
}

TEST(ChannelFrame, MalformedFramesBreakTheChannel) {
  const std::string good = Wire(1, {"name", {Value::Int(1)}});
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"shorter than its header", good});
  PutU32At(&cases.back().bytes, 0, 11);
  cases.push_back({"larger than any frame may be", good});
  PutU32At(&cases.back().bytes, 0, kMaxChannelFrame + 1);
  cases.push_back({"name running past the frame", good});
  PutU32At(&cases.back().bytes, 12, 1000);
  cases.push_back({"list not filling the frame", good + "x"});
  PutU32At(&cases.back().bytes, 0, static_cast<uint32_t>(good.size() - 4 + 1));
  cases.push_back({"list cut short", good.substr(0, good.size() - 1)});
  PutU32At(&cases.back().bytes, 0, static_cast<uint32_t>(good.size() - 4 - 1));
  for (const Case& c : cases) {
    size_t used = 0;
    ChannelFrame frame;
    EXPECT_EQ(Cut(c.bytes, &used, &frame), ChannelCut::kBroken) << c.name;
  }
}

// Two ends of a socket pair, both on one private main context.
class PageChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Runs the context until `done` holds (or a generous deadline passes). A tick keeps the loop
  // from waiting for ever once nothing is left to happen.
  bool RunUntil(const std::function<bool()>& done) {
    GSource* tick = g_timeout_source_new(100);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context_);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool held = true;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        held = false;
        break;
      }
      g_main_context_iteration(context_, TRUE);
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    return held;
  }

  GMainContext* context_ = nullptr;
  int fds_[2] = {-1, -1};
  std::shared_ptr<PageChannel> a_, b_;
};

TEST_F(PageChannelTest, EverythingSentArrivesInOrderAlsoWhenTheSocketIsFull) {
  std::vector<ChannelFrame> got;
  bool b_closed = false;
  a_ = PageChannel::Open(fds_[0], [](ChannelFrame) {}, [] {});
  b_ = PageChannel::Open(fds_[1], [&](ChannelFrame frame) { got.push_back(std::move(frame)); },
                         [&] { b_closed = true; });
  // Far more than the socket holds: most of it waits in order for the peer to read.
  const std::string big(100000, 'z');
  constexpr int kFrames = 300;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(a_->Send(i % 3, {"m", {Value::Int(i), Value::String(big)}}));
  }
  ASSERT_TRUE(RunUntil([&] { return got.size() == kFrames; })) << got.size();
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(got[i].page_id, static_cast<uint64_t>(i % 3));
    EXPECT_EQ(got[i].message.args[0].GetInt(), i);
  }
  EXPECT_FALSE(b_closed);
}

TEST_F(PageChannelTest, WhatThePeerWroteBeforeItWentIsDeliveredBeforeTheEnd) {
  std::vector<int> got;
  int closed_after = -1;
  b_ = PageChannel::Open(fds_[1], [&](ChannelFrame frame) { got.push_back(frame.message.args[0].GetInt()); },
                         [&] { closed_after = static_cast<int>(got.size()); });
  {
    std::string bytes;
    for (int i = 0; i < 50; ++i) AppendChannelFrame(1, {"m", {Value::Int(i)}}, &bytes);
    ASSERT_EQ(write(fds_[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds_[0]);
  }
  ASSERT_TRUE(RunUntil([&] { return closed_after >= 0; }));
  EXPECT_EQ(closed_after, 50);
  EXPECT_FALSE(b_->is_open());
  EXPECT_FALSE(b_->Send(1, {"late", {}})) << "a closed channel takes nothing; the caller sends another way";
}

// A drain delivers everything that has arrived, also more than one turn's read takes (a page's
// backlog must be heard before its navigation commits).
TEST_F(PageChannelTest, DrainDeliversEverythingThatHasArrivedWithoutTheContext) {
  struct Case {
    const char* name;
    size_t padding;
    int at_most;  // frames written; fewer when the socket is full first
  } cases[] = {{"a few frames", 0, 5}, {"as much as the socket holds", 1000, 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::vector<int> got;
    auto channel =
        PageChannel::Open(fds[1], [&](ChannelFrame frame) { got.push_back(frame.message.args[0].GetInt()); }, [] {});
    int written = 0;
    for (; written < c.at_most; ++written) {
      std::string bytes;
      AppendChannelFrame(9, {"m", {Value::Int(written), Value::String(std::string(c.padding, 'p'))}}, &bytes);
      // A frame the socket takes only in part stays incomplete: it is no frame yet.
      if (write(fds[0], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) break;
    }
    ASSERT_GT(written, 0);
    channel->Drain();
    ASSERT_EQ(got.size(), static_cast<size_t>(written));
    for (int i = 0; i < written; ++i) EXPECT_EQ(got[i], i);
    channel->Close();
    close(fds[0]);
  }
}

// A receiver that runs the loop inside its own delivery (a modal dialog, say) is not handed the
// channel's next frames there, and the nested loop does not find the channel ready over and over;
// what waited is delivered, in order, once the delivery returns.
TEST_F(PageChannelTest, ALoopRunInsideADeliveryLeavesTheChannelAlone) {
  for (bool peer_goes : {false, true}) {
    SCOPED_TRACE(peer_goes ? "the peer goes meanwhile" : "more arrives meanwhile");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::vector<int> got;
    int nested_dispatches = -1;
    size_t delivered_while_nested = 0;
    bool closed = false;
    auto write_frame = [&](int i) {
      std::string bytes;
      AppendChannelFrame(1, {"m", {Value::Int(i)}}, &bytes);
      ASSERT_EQ(write(fds[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    auto channel = PageChannel::Open(
        fds[1],
        [&](ChannelFrame frame) {
          got.push_back(frame.message.args[0].GetInt());
          if (got.size() != 1) return;
          write_frame(1);
          if (peer_goes) close(fds[0]);
          nested_dispatches = 0;
          while (nested_dispatches < 10 && g_main_context_iteration(context_, FALSE)) ++nested_dispatches;
          delivered_while_nested = got.size();
        },
        [&] { closed = true; });
    write_frame(0);
    ASSERT_TRUE(RunUntil([&] { return got.size() == 2 && (!peer_goes || closed); }));
    EXPECT_EQ(got, (std::vector<int>{0, 1}));
    EXPECT_LE(nested_dispatches, 1) << "the nested loop found the channel ready again and again";
    EXPECT_EQ(delivered_while_nested, 1u) << "the next frame was delivered inside the first one's delivery";
    if (!peer_goes) close(fds[0]);
  }
}

// A receiver pauses in the middle of a run of frames: nothing more is delivered, the rest waits,
// and on resuming everything comes in order, once. A pause holds neither a Drain nor the peer's end,
// also when the receiver pauses again on every frame it is given after resuming (as a host that
// stays behind makes it).
TEST_F(PageChannelTest, PausedChannelHoldsTheRestUntilResumedAndLosesNothing) {
  enum class Then { kResume, kDrain, kPeerGoes, kPeerGoesPausedOnEveryFrame };
  struct Case {
    const char* name;
    Then then;
  } cases[] = {{"resumed", Then::kResume},
               {"drained", Then::kDrain},
               {"peer gone", Then::kPeerGoes},
               {"peer gone, paused on every frame", Then::kPeerGoesPausedOnEveryFrame}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::vector<int> got;
    bool closed = false;
    constexpr int kFrames = 200;
    b_ = PageChannel::Open(
        fds[1],
        [&](ChannelFrame frame) {
          got.push_back(frame.message.args[0].GetInt());
          if (got.size() == 10 || (c.then == Then::kPeerGoesPausedOnEveryFrame && got.size() > 10)) {
            b_->SetPaused(true);
          }
        },
        [&] { closed = true; });
    std::string bytes;
    for (int i = 0; i < kFrames; ++i) AppendChannelFrame(1, {"m", {Value::Int(i), Value::String("filler")}}, &bytes);
    ASSERT_EQ(write(fds[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(RunUntil([&] { return got.size() >= 10; }));
    for (int i = 0; i < 20; ++i) g_main_context_iteration(context_, FALSE);
    EXPECT_EQ(got.size(), 10u);
    EXPECT_TRUE(b_->paused());
    switch (c.then) {
      case Then::kResume:
        b_->SetPaused(false);
        break;
      case Then::kDrain:
        b_->Drain();
        EXPECT_EQ(got.size(), size_t{kFrames}) << "a drain delivers what has arrived";
        break;
      case Then::kPeerGoes:
      case Then::kPeerGoesPausedOnEveryFrame:
        close(fds[0]);
        fds[0] = -1;
        break;
    }
    const bool peer_goes = c.then == Then::kPeerGoes || c.then == Then::kPeerGoesPausedOnEveryFrame;
    ASSERT_TRUE(RunUntil([&] {
      if (c.then == Then::kPeerGoesPausedOnEveryFrame && b_->paused()) b_->SetPaused(false);
      return got.size() == kFrames && (!peer_goes || closed);
    })) << got.size();
    for (int i = 0; i < kFrames; ++i) {
      if (got[i] != i) {
        ADD_FAILURE() << "frame " << i << " arrived as " << got[i];
        break;
      }
    }
    EXPECT_EQ(closed, peer_goes);
    b_.reset();
    if (fds[0] >= 0) close(fds[0]);
  }
}

TEST_F(PageChannelTest, GarbageFromThePeerClosesTheChannel) {
  bool closed = false;
  b_ = PageChannel::Open(fds_[1], [](ChannelFrame) { ADD_FAILURE() << "no frame in garbage"; },
                         [&] { closed = true; });
  const char garbage[] = "\xff\xff\xff\xff garbage";
  ASSERT_EQ(write(fds_[0], garbage, sizeof(garbage)), static_cast<ssize_t>(sizeof(garbage)));
  ASSERT_TRUE(RunUntil([&] { return closed; }));
  close(fds_[0]);
}

}  // namespace
}  // namespace client
