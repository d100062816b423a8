// trell::Host's commands that have an answer: each answer reaches the asker that asked for it, once,
// whatever the order answers come in; an answer that does not come ends the wait in time; a
// connection that goes ends every wait on it. Against the real program, and against a stand-in for
// its socket that answers as the test chooses.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

#include "browser_fixture.h"
#include "stand_in.h"
#include "trell/host.h"

namespace harness {
namespace {

using trell::AnswerStatus;

// Every answer a host's askers heard, by the name they asked with, counted.
class Answers {
 public:
  std::function<void(const trell::Answer<trell::CookieResult>&)> For(const std::string& asker) {
    return [this, asker](const trell::Answer<trell::CookieResult>& a) {
      std::lock_guard<std::mutex> l(lock_);
      heard_[asker].push_back(a);
    };
  }
  std::optional<trell::Answer<trell::CookieResult>> Only(const std::string& asker) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = heard_.find(asker);
    if (it == heard_.end() || it->second.size() != 1) return std::nullopt;
    return it->second.front();
  }
  size_t Count(const std::string& asker) {
    std::lock_guard<std::mutex> l(lock_);
    return heard_[asker].size();
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::vector<trell::Answer<trell::CookieResult>>> heard_;
};

class SdkAnswersTest : public BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    // Another host's browser keeps the program running.
    ASSERT_FALSE(CreateBrowser(*host_, 99, x_.CreateWindow("keeper", 0, 0, 100, 100), "about:blank").empty());
    setenv("XDG_RUNTIME_DIR", dir_.runtime().c_str(), 1);
  }
};

TEST_F(SdkAnswersTest, EachAskerHearsItsOwnAnswerFromTheProgram) {
  Answers answers;
  trell::Host host;
  ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
  const std::string domain = "answers.example";
  const std::map<std::string, std::string> cookies = {{"alpha", "1"}, {"beta", "2"}, {"gamma", "3"}};
  for (const auto& [name, value] : cookies) {
    host.StoreCookie({.domain = domain, .name = name, .value = value, .path = "/"}, answers.For("store " + name));
  }
  for (const auto& [name, value] : cookies) {
    EXPECT_TRUE(WaitUntil([&] { return answers.Count("store " + name) == 1; })) << name;
    auto stored = answers.Only("store " + name);
    ASSERT_TRUE(stored && stored->answered()) << name;
    EXPECT_TRUE(stored->value.ok) << name;
  }
  // Asked all at once, with the host picking the request ids: each answer is its own question's.
  for (const auto& [name, value] : cookies) host.QueryCookie({.domain = domain, .name = name}, answers.For(name));
  for (const auto& [name, value] : cookies) {
    EXPECT_TRUE(WaitUntil([&] { return answers.Count(name) == 1; })) << name;
    auto heard = answers.Only(name);
    ASSERT_TRUE(heard && heard->answered()) << name;
    EXPECT_EQ(heard->value.name, name);
    EXPECT_EQ(heard->value.value, value);
    EXPECT_TRUE(heard->value.ok);
    EXPECT_NE(heard->value.request_id, 0u);
  }
}

// A script's value, longer than a frame, reaches the asker whole: its pieces joined.
TEST_F(SdkAnswersTest, AScriptsLongValueIsHeardWholeOnce) {
  trell::Host host;
  std::mutex lock;
  bool loaded = false;
  std::vector<trell::Answer<trell::ScriptResult>> heard;
  host.OnLoadEvent([&](const trell::LoadEvent& e) {
    std::lock_guard<std::mutex> l(lock);
    loaded |= e.window_id == 1 && e.finished() && e.error_code == 0;
  });
  ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
  Window window = x_.CreateWindow("sdk", 40, 40, 300, 200);
  ASSERT_TRUE(host.CreateBrowser({.window_id = 1, .parent_window = static_cast<uint32_t>(window),
                                  .url = http_.Url("/red.html")}));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(lock);
    return loaded;
  }));
  host.EvaluateScript(1, 0, "", "'ab'.repeat(100000)", [&](const trell::Answer<trell::ScriptResult>& a) {
    std::lock_guard<std::mutex> l(lock);
    heard.push_back(a);
  });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(lock);
    return !heard.empty();
  }));
  std::lock_guard<std::mutex> l(lock);
  ASSERT_EQ(heard.size(), 1u);
  ASSERT_TRUE(heard[0].answered());
  EXPECT_EQ(heard[0].value.status, 0u);
  EXPECT_FALSE(heard[0].value.more);
  std::string expected = "\"";
  for (int i = 0; i < 100000; ++i) expected += "ab";
  EXPECT_EQ(heard[0].value.text, expected + "\"");
}

// A page's long message is heard once, whole; the host answers its request and posts to it in pieces
// through the SDK, and the page sees both whole.
TEST_F(SdkAnswersTest, MessagesWithThePageGoWholeBothWays) {
  http_.Serve("/talk.html", {"text/html", "<title>talk</title><script>"
                                          "trell.onmessage = (e) => { document.title = 'got ' + e.data.length; };"
                                          "trell.postMessage('m'.repeat(200000));"
                                          "trell.request('q').then((v) => { trell.postMessage('answer ' + v.length); });"
                                          "</script>"});
  trell::Host host;
  std::mutex lock;
  std::vector<trell::PageMessage> heard;
  std::string title;
  host.OnPageMessage([&](const trell::PageMessage& m) {
    std::lock_guard<std::mutex> l(lock);
    heard.push_back(m);
  });
  host.OnTitleChanged([&](const trell::TitleChanged& t) {
    std::lock_guard<std::mutex> l(lock);
    title = t.title;
  });
  ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
  Window window = x_.CreateWindow("sdk", 40, 40, 300, 200);
  ASSERT_TRUE(host.CreateBrowser({.window_id = 1, .parent_window = static_cast<uint32_t>(window),
                                  .url = http_.Url("/talk.html")}));
  auto count = [&](size_t n) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> l(lock);
      return heard.size() >= n;
    });
  };
  ASSERT_TRUE(count(2));
  uint32_t request_id = 0;
  {
    std::lock_guard<std::mutex> l(lock);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].text, "\"" + std::string(200000, 'm') + "\"");
    EXPECT_FALSE(heard[0].more);
    EXPECT_TRUE(heard[0].main_frame);
    EXPECT_EQ(heard[0].request_id, 0u);
    EXPECT_EQ(heard[1].text, "\"q\"");
    request_id = heard[1].request_id;
  }
  ASSERT_NE(request_id, 0u);
  ASSERT_TRUE(host.AnswerPageRequest(1, request_id, "\"" + std::string(150000, 'a') + "\""));
  ASSERT_TRUE(count(3));
  {
    std::lock_guard<std::mutex> l(lock);
    EXPECT_EQ(heard[2].text, "\"answer 150000\"");
  }
  ASSERT_TRUE(host.PostMessage(1, "\"" + std::string(300000, 'p') + "\""));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(lock);
    return title == "got 300000";
  }));
}

// The stand-in keeps the host's questions and answers them out of order, twice, late or never.
class SdkAnswersStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    saved_runtime_ = runtime ? std::optional<std::string>(runtime) : std::nullopt;
    setenv("XDG_RUNTIME_DIR", dir_.runtime().c_str(), 1);
  }
  void TearDown() override {
    if (saved_runtime_) {
      setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  static FrameWriter AnswerTo(const Frame& question, const std::string& value) {
    FrameReader q(question);
    FrameWriter a(q.type() == hostframe::kQueryCookie ? hostframe::kCookieQueryResult : hostframe::kCookieStoreResult,
                  5);
    a.SetText(Field::kName, q.GetText(Field::kName)).SetText(Field::kValue, value);
    a.Set(Field::kRequestId, q.GetU32(Field::kRequestId)).Set(Field::kResult, 1);
    return a;
  }

  TestDir dir_;
  std::optional<std::string> saved_runtime_;
};

TEST_F(SdkAnswersStandInTest, AnswersArePairedByTheirRequestAndEveryWaitEnds) {
  StandIn program(SocketPathIn(dir_));
  trell::Host host({.restore_after_crash = false});
  Answers answers;
  ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
  ASSERT_TRUE(program.Accept(5));

  // Long enough for any machine, but for the one that is meant to run out.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline);
  host.QueryCookie({.domain = "d", .name = "first"}, answers.For("first"), wait);
  host.QueryCookie({.domain = "d", .name = "second"}, answers.For("second"), wait);
  host.StoreCookie({.domain = "d", .name = "stored", .value = "v"}, answers.For("stored"), wait);
  host.QueryCookie({.domain = "d", .name = "mine", .request_id = 9}, answers.For("mine"), wait);
  // The host's own id, while it is awaited, cannot be awaited twice.
  host.QueryCookie({.domain = "d", .name = "again", .request_id = 9}, answers.For("again"), wait);
  host.QueryCookie({.domain = "d", .name = "late", .request_id = 7}, answers.For("late"),
                   std::chrono::milliseconds(50));
  host.QueryCookie({.domain = "d", .name = "unanswered"}, answers.For("unanswered"), wait);
  std::vector<Frame> questions = program.Frames(6);
  ASSERT_EQ(questions.size(), 6u) << "the refused one never went";
  std::map<std::string, Frame> by_name;
  for (const Frame& q : questions) by_name[FrameReader(q).GetText(Field::kName)] = q;
  EXPECT_NE(FrameReader(by_name["first"]).GetU32(Field::kRequestId),
            FrameReader(by_name["second"]).GetU32(Field::kRequestId));
  EXPECT_EQ(FrameReader(by_name["mine"]).GetU32(Field::kRequestId), 9u);
  EXPECT_EQ(FrameReader(by_name["late"]).GetU32(Field::kRequestId), 7u);

  ASSERT_TRUE(WaitUntil([&] { return answers.Count("again") == 1; }));
  EXPECT_EQ(answers.Only("again")->status, AnswerStatus::kNotSent);
  ASSERT_TRUE(WaitUntil([&] { return answers.Count("late") == 1; }));
  EXPECT_EQ(answers.Only("late")->status, AnswerStatus::kTimedOut);

  // Out of order, the first one twice, the late one after its time.
  ASSERT_TRUE(program.Send(AnswerTo(by_name["second"], "two")));
  ASSERT_TRUE(program.Send(AnswerTo(by_name["first"], "one")));
  ASSERT_TRUE(program.Send(AnswerTo(by_name["first"], "one again")));
  ASSERT_TRUE(program.Send(AnswerTo(by_name["stored"], "")));
  ASSERT_TRUE(program.Send(AnswerTo(by_name["late"], "too late")));
  ASSERT_TRUE(program.Send(AnswerTo(by_name["mine"], "nine")));
  ASSERT_TRUE(WaitUntil([&] {
    return answers.Count("first") && answers.Count("second") && answers.Count("stored") && answers.Count("mine");
  }));
  EXPECT_EQ(answers.Only("mine")->value.value, "nine");
  EXPECT_EQ(answers.Only("first")->value.value, "one");
  EXPECT_EQ(answers.Only("second")->value.value, "two");
  EXPECT_TRUE(answers.Only("stored")->answered());
  EXPECT_EQ(answers.Only("late")->status, AnswerStatus::kTimedOut) << "heard once, never again";

  // The connection goes with one question still open: it ends, and a question asked now is not sent.
  program.Crash();
  ASSERT_TRUE(WaitUntil([&] { return answers.Count("unanswered") == 1; }));
  EXPECT_EQ(answers.Only("unanswered")->status, AnswerStatus::kDisconnected);
  host.QueryCookie({.domain = "d", .name = "offline"}, answers.For("offline"));
  ASSERT_EQ(answers.Count("offline"), 1u) << "heard at once";
  EXPECT_EQ(answers.Only("offline")->status, AnswerStatus::kNotSent);
  EXPECT_EQ(answers.Count("first"), 1u);
}

// The host's own Disconnect ends what it asked; a host destroyed with questions open calls nobody.
TEST_F(SdkAnswersStandInTest, DisconnectEndsTheWaitsAndDestructionDropsThem) {
  StandIn program(SocketPathIn(dir_));
  Answers answers;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline);
  {
    trell::Host host({.restore_after_crash = false});
    ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
    ASSERT_TRUE(program.Accept(5));
    host.QueryCookie({.domain = "d", .name = "open"}, answers.For("open"), wait);
    ASSERT_EQ(program.Frames(1).size(), 1u);
    host.Disconnect();
    ASSERT_EQ(answers.Count("open"), 1u) << "heard by the time Disconnect returns";
    EXPECT_EQ(answers.Only("open")->status, AnswerStatus::kDisconnected);
  }
  program.Crash();
  StandIn next(SocketPathIn(dir_));
  {
    trell::Host host({.restore_after_crash = false});
    ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
    ASSERT_TRUE(next.Accept(6));
    host.QueryCookie({.domain = "d", .name = "left"}, answers.For("left"), wait);
    host.QueryCookie({.domain = "d", .name = "forever"}, answers.For("forever"), std::chrono::milliseconds::max());
    ASSERT_EQ(next.Frames(2).size(), 2u);
  }
  EXPECT_EQ(answers.Count("left"), 0u);
  EXPECT_EQ(answers.Count("forever"), 0u) << "a wait without end neither ended at once nor was heard";
}

// A page message the program had sent only part of when its connection went is not the start of
// the first message on the next connection.
TEST_F(SdkAnswersStandInTest, AMessageCutOffByADroppedConnectionIsForgotten) {
  std::mutex lock;
  std::vector<std::string> heard;
  trell::Host host({.restore_after_crash = false});
  host.OnPageMessage([&](const trell::PageMessage& m) {
    std::lock_guard<std::mutex> l(lock);
    heard.push_back(m.text);
  });
  auto message = [](const std::string& text, bool more) {
    FrameWriter f(hostframe::kPageMessage, 5);
    f.Set(Field::kWindowId, 1).Set(Field::kMore, more ? 1 : 0).SetText(Field::kText, text);
    return f;
  };
  {
    StandIn program(SocketPathIn(dir_));
    ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
    ASSERT_TRUE(program.Accept(5));
    ASSERT_TRUE(program.Send(message("[\"cut", true)));
    program.Crash();
    ASSERT_TRUE(WaitUntil([&] { return !host.connected(); }));
  }
  StandIn program(SocketPathIn(dir_));
  ASSERT_EQ(host.Connect(), trell::ConnectStatus::kConnected) << host.error();
  ASSERT_TRUE(program.Accept(5));
  ASSERT_TRUE(program.Send(message("[\"whole\"]", false)));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(lock);
    return !heard.empty();
  }));
  std::lock_guard<std::mutex> l(lock);
  EXPECT_EQ(heard, std::vector<std::string>{"[\"whole\"]"});
}

}  // namespace
}  // namespace harness
