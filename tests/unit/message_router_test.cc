// Both ends of the query router over a fake message channel: identifiers, answers, persistence,
// cancellation and counting.
#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <limits>

#include "browser/message_router_browser_side.h"
#include "common/page_messages.h"
#include "common/process_message.h"
#include "renderer/query_state.h"

namespace client {
namespace {

// Identifiers are signed and go on through the negative numbers: the one after the largest int is
// the smallest, and the one after -1 is 1, since 0 is passed over. Callers must not take a
// negative identifier for an error.
TEST(IdGenerator, SkipsZeroWhenItWraps) {
  IdGenerator<int> ids;
  EXPECT_EQ(ids.GetNextId(), 1);
  EXPECT_EQ(ids.GetNextId(), 2);
  // Sets the identifier last handed out, so the next call returns its successor.
  ids.set_last_for_testing(std::numeric_limits<int>::max());
  EXPECT_EQ(ids.GetNextId(), std::numeric_limits<int>::min());
  ids.set_last_for_testing(-1);
  EXPECT_EQ(ids.GetNextId(), 1) << "0 is never handed out";
  IdGenerator<int64_t> wide;
  wide.set_last_for_testing(-1);
  EXPECT_EQ(wide.GetNextId(), 1);
}

TEST(PageMessages, ABridgeCallIsCutToWhatTheHostsFrameCarries) {
  // One width per argument position, counted in characters and not bytes: the second argument
  // keeps "a" and the two-byte letter after it, three bytes in all, under a width of 2.
  const std::array<size_t, 4> widths = {2, 2, 4, 3};
  const ListValue call = {Value::String("abcdef"), Value::String("a\xc3\xbc" "cd"), Value::Int(7),
                          Value::String("xyz"), Value::String("0123456789"),
                          Value::List({Value::String("0123456789"), Value::Bool(true)})};
  // Numbers and booleans pass unchanged. The fifth argument has no width of its own; it and the
  // string inside the list come out with 4 characters, the largest of the widths.
  const ListValue cut = {Value::String("ab"), Value::String("a\xc3\xbc"), Value::Int(7), Value::String("xyz"),
                         Value::String("0123"), Value::List({Value::String("0123"), Value::Bool(true)})};
  EXPECT_EQ(CutHostBridgeCall(call, widths), cut);
  // A call shorter than the widths is not filled up.
  EXPECT_EQ(CutHostBridgeCall({}, widths), ListValue{});
}

TEST(PageMessages, FieldsLandWhereTheTableSaysAndReadBackTyped) {
  ProcessMessage query = PageMessageWriter(PageMessageKind::kQuery, "myQuery")
                             .SetInt(PageField::kFrameIdLow, 7)
                             .SetInt(PageField::kFrameIdHigh, 1)
                             .SetInt(PageField::kContextId, 3)
                             .SetInt(PageField::kRequestId, 4)
                             .SetString(PageField::kRequest, "req")
                             .SetBool(PageField::kPersistent, true)
                             .Take();
  EXPECT_EQ(query.name, "myQuery");
  // The frame identifier crosses as two ints, its low half before its high half.
  EXPECT_EQ(query.args, (ListValue{Value::Int(7), Value::Int(1), Value::Int(3), Value::Int(4), Value::String("req"),
                                   Value::Bool(true)}));
  // Fixed names come from the table, whatever the caller says.
  ProcessMessage invoke = PageMessageWriter(PageMessageKind::kInvokePageFunction, "ignored")
                              .SetString(PageField::kArgument, "arg")
                              .SetInt(PageField::kFunctionName, 5)  // mistyped: left out
                              .SetBool(PageField::kEditable, true)  // not a field of this kind: left out
                              .Take();
  EXPECT_EQ(invoke.name, kInvokePageFunctionMessage);
  // The mistyped function name leaves a null in its place, so the argument stays at index 1 where
  // readers look for it. The field foreign to this kind adds nothing at the end.
  EXPECT_EQ(invoke.args, (ListValue{Value(), Value::String("arg")}));

  // Readers take what is there; what is missing or of another type reads as nothing.
  ListValue short_answer = {Value::Int(3), Value::String("not an int")};
  // Holds a context identifier and, where the request identifier belongs, a string; the remaining
  // fields are absent.
  PageMessageReader answer(PageMessageKind::kQuerySuccess, short_answer);
  // Has asks only whether the position is filled, not with what type, so it is true here although
  // GetInt below yields 0. A caller that must tell a real 0 from a mistyped value cannot rely on
  // Has.
  EXPECT_TRUE(answer.Has(PageField::kRequestId));
  EXPECT_FALSE(answer.Has(PageField::kSucceeded));
  EXPECT_EQ(answer.GetInt(PageField::kContextId), 3);
  EXPECT_EQ(answer.GetInt(PageField::kRequestId), 0);
  EXPECT_EQ(answer.GetString(PageField::kResponse), "");
  EXPECT_FALSE(answer.Has(PageField::kErrorCode)) << "not a field of a success";
}

TEST(ProcessMessage, TypedListsSurviveTheWireIncludingDeepNesting) {
  ListValue deep = {Value::Int(7)};
  // Each round wraps the list so far in another one, which leaves the 7 under 100 levels.
  for (int i = 0; i < 100; ++i) deep = {Value::List(deep)};
  // The string with a zero byte is given its length, 3 + 1 + 6 = 10, since a plain literal would
  // end at "nul" and test nothing.
  ListValue list = {Value::String("a"), Value::Int(-5), Value::Bool(true), Value(),
                    Value::Double(2.5), Value::List({Value::Int(1), Value::String("x"), Value::List({})}),
                    Value::String(std::string("nul\0inside", 10)), Value::List(deep)};
  GVariant* wire = ListToVariant(list);
  EXPECT_EQ(ListFromVariant(wire), list);
  g_variant_unref(g_variant_ref_sink(wire));
  // The readable form puts a type letter before each value, except for null, and shows nested
  // lists in brackets of their own.
  EXPECT_EQ(DescribeList({Value::String("a"), Value::Int(5), Value::Bool(true), Value(), Value::Double(2.5),
                          Value::List({Value::Int(1), Value::List({})})}),
            "[s:\"a\", i:5, b:true, null, d:2.5, l:[i:1, l:[]]]");
}

TEST(ProcessMessage, StringsCrossAsUtf8WhateverWasSent) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xef\xbf\xbd";
  // 0xff never occurs in UTF-8, and the nested string is an encoded surrogate, which UTF-8
  // forbids. Its three bytes become one replacement character, not three.
  ListValue sent = {Value::String("name\xff"), Value::List({Value::String("\xed\xa0\x80"), Value::Int(1)})};
  ListValue expected = {Value::String("name" + fffd),
                        Value::List({Value::String(fffd), Value::Int(1)})};
  GVariant* wire = ListToVariant(sent);
  EXPECT_EQ(ListFromVariant(wire), expected);
  g_variant_unref(g_variant_ref_sink(wire));
  // A web process that writes the bytes itself gets no further.
  const uint8_t raw[] = {1, 0, 0, 0, 's', 3, 0, 0, 0, 'a', 0xc3, 'b'};
  GVariant* forged = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, raw, sizeof(raw), 1);
  // 0xc3 opens a two-byte character that 'b' cannot continue, so it alone is replaced and 'b' is
  // kept.
  EXPECT_EQ(ListFromVariant(forged), ListValue{Value::String("a" + fffd + "b")});
  // A new GVariant has a floating reference; sinking it makes it the test's own, and the unref
  // then frees it.
  g_variant_unref(g_variant_ref_sink(forged));
}

TEST(ProcessMessage, DamagedWireReadsAsEmpty) {
  const uint8_t truncated[] = {2, 0, 0, 0, 'i', 1, 0};
  GVariant* wire = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, truncated, sizeof(truncated), 1);
  // Nothing of a damaged list is handed on, not even a part that could be read.
  EXPECT_TRUE(ListFromVariant(wire).empty());
  g_variant_unref(g_variant_ref_sink(wire));
  // A variant of another type is no error either: it reads as an empty list.
  GVariant* wrong = g_variant_new_string("not a list");
  EXPECT_TRUE(ListFromVariant(wrong).empty());
  g_variant_unref(g_variant_ref_sink(wrong));
}

// A browser whose web process is the test: everything sent to it is kept.
class FakeBrowser : public RouterBrowser {
 public:
  explicit FakeBrowser(int id) : id_(id) {}
  int GetIdentifier() const override { return id_; }
  // Only stores the message, so the renderer sees nothing until Pump carries it over.
  void SendProcessMessage(const ProcessMessage& message) override { sent.push_back(message); }
  std::vector<ProcessMessage> sent;

 private:
  int id_;
};

// A handler that keeps every query it takes, so that the test can answer it.
class KeepingHandler : public CefMessageRouterBrowserSide::Handler {
 public:
  // With `takes` false the handler declines every query and records nothing about it.
  explicit KeepingHandler(bool takes = true) : takes_(takes) {}
  bool OnQuery(RouterBrowserRef, int64_t frame_id, int64_t query_id, const std::string& request, bool,
               std::shared_ptr<CefMessageRouterBrowserSide::Callback> callback) override {
    if (!takes_) return false;
    last_frame_id = frame_id;
    last_request = request;
    // The kept callback lets a test answer long after OnQuery has returned, and more than once.
    callbacks[query_id] = callback;
    return true;
  }
  void OnQueryCanceled(RouterBrowserRef, int64_t, int64_t query_id) override { canceled.push_back(query_id); }

  std::map<int64_t, std::shared_ptr<CefMessageRouterBrowserSide::Callback>> callbacks;
  std::vector<int64_t> canceled;
  int64_t last_frame_id = 0;
  std::string last_request;

 private:
  bool takes_;
};

// Both ends joined by queues: the renderer's sends reach the browser router, its answers reach the
// renderer state, and tasks for the UI thread run when the test says so.
class RouterFixture : public ::testing::Test {
 protected:
  // The router is told that it is on its own thread whenever it asks, and what it posts waits in
  // tasks_. The renderer's last function says whether a context still lives; it reads
  // dead_context_ at each call, so a test can end a context midway.
  RouterFixture()
      : browser_(std::make_shared<FakeBrowser>(3)),
        router_(CefMessageRouterBrowserSide::Create(
            CefMessageRouterConfig(), {[] { return true; }, [this](std::function<void()> t) { tasks_.push_back(t); }})),
        renderer_(
            CefMessageRouterConfig(), [this](int, const ProcessMessage& m) { to_browser_.push_back(m); },
            [this](int context_id) { return context_id != dead_context_; }) {}

  // Delivers everything in flight, in both directions, until nothing moves.
  void Pump() {
    // One item per turn, tasks first, then messages to the browser, then answers to the page.
    // Handling an item may add to any queue, so all are looked at again from the start, and only a
    // turn that finds them all empty ends the loop.
    for (;;) {
      if (!tasks_.empty()) {
        auto task = tasks_.front();
        // Taken off before it runs, so that what the task posts counts as new work.
        tasks_.pop_front();
        task();
      } else if (!to_browser_.empty()) {
        ProcessMessage m = to_browser_.front();
        to_browser_.pop_front();
        router_->OnProcessMessageReceived(browser_, m);
      } else if (!browser_->sent.empty()) {
        ProcessMessage m = browser_->sent.front();
        browser_->sent.erase(browser_->sent.begin());
        to_renderer_.push_back(m);
        renderer_.OnResponse(kPage, m.args);
      } else {
        return;
      }
    }
  }

  // Sends a query from the page and returns its request identifier, which SendCancel takes. The
  // frame identifier has 7 in its high half and 9 in its low one, so a lost or swapped half would
  // show. Failures are kept as "code:message".
  int Query(const std::string& request, bool persistent, int context_id = 1) {
    return renderer_.SendQuery(
        kPage, (int64_t{7} << 32) | 9, context_id, request, persistent,
        [this](const std::string& r) { successes.push_back(r); },
        [this](int code, const std::string& m) { failures.push_back(std::to_string(code) + ":" + m); });
  }

  static constexpr int kPage = 1;
  // The queues stand before the router and the renderer because those two hold functions that use
  // them: members are built in this order and destroyed in reverse, so the queues outlast both.
  std::deque<std::function<void()>> tasks_;
  std::deque<ProcessMessage> to_browser_;
  std::vector<ProcessMessage> to_renderer_;
  std::shared_ptr<FakeBrowser> browser_;
  std::shared_ptr<CefMessageRouterBrowserSide> router_;
  RendererQueryState renderer_;
  // No test uses -1 as a context, so every context lives until a test names one here.
  int dead_context_ = -1;
  std::vector<std::string> successes;
  std::vector<std::string> failures;
};

TEST_F(RouterFixture, QueryWithoutHandlersFailsAtOnce) {
  Query("anything", false);
  Pump();
  EXPECT_EQ(failures, std::vector<std::string>{"-1:The query has been canceled"});
  // Context 0 counts the requests of all the page's contexts.
  EXPECT_EQ(renderer_.GetPendingCount(kPage, 0), 0);
}

TEST_F(RouterFixture, QueryNobodyTakesFails) {
  KeepingHandler declines(false);
  router_->AddHandler(&declines, false);
  Query("anything", false);
  Pump();
  // A query that every handler declines ends just like one that met no handler.
  EXPECT_EQ(failures, std::vector<std::string>{"-1:The query has been canceled"});
}

TEST_F(RouterFixture, PersistentQueryAnsweredThreeTimesThenFailed) {
  KeepingHandler handler;
  router_->AddHandler(&handler, false);
  Query("watch", true);
  Pump();
  // Stops the test here if nothing was taken, since begin() below needs an entry.
  ASSERT_EQ(handler.callbacks.size(), 1u);
  EXPECT_EQ(handler.last_request, "watch");
  // Sent as two ints and put together again on the browser side.
  EXPECT_EQ(handler.last_frame_id, (int64_t{7} << 32) | 9);
  auto callback = handler.callbacks.begin()->second;
  for (const char* r : {"one", "two", "three"}) callback->Success(r);
  Pump();
  EXPECT_EQ(successes, (std::vector<std::string>{"one", "two", "three"}));
  // Three answers later the persistent query is still open on both sides; only a failure or a
  // cancel ends it.
  EXPECT_EQ(router_->GetPendingCount(browser_, &handler), 1);
  EXPECT_EQ(renderer_.GetPendingCount(kPage, 1), 1);
  callback->Failure(5, "done");
  // The failure has already ended the query, so this adds no fourth success.
  callback->Success("too late");
  Pump();
  EXPECT_EQ(failures, std::vector<std::string>{"5:done"});
  EXPECT_EQ(successes.size(), 3u);
  // Null for browser and handler counts every open query.
  EXPECT_EQ(router_->GetPendingCount(nullptr, nullptr), 0);
  EXPECT_EQ(renderer_.GetPendingCount(kPage, 0), 0);
}

TEST_F(RouterFixture, NonPersistentQueryIsAnsweredOnce) {
  KeepingHandler handler;
  router_->AddHandler(&handler, false);
  Query("once", false);
  Pump();
  auto callback = handler.callbacks.begin()->second;
  callback->Success("first");
  // The first answer ends the query at once, before Pump has delivered it, so both later calls do
  // nothing.
  callback->Success("second");
  callback->Failure(1, "ignored");
  Pump();
  EXPECT_EQ(successes, std::vector<std::string>{"first"});
  EXPECT_TRUE(failures.empty());
}

TEST_F(RouterFixture, RemovingAHandlerCancelsItsQueriesAndTellsThePage) {
  KeepingHandler first, second;
  router_->AddHandler(&first, false);
  Query("a", false, 1);
  Pump();
  // Added only after the query was taken, so it must not be counted as holding it.
  router_->AddHandler(&second, false);
  EXPECT_EQ(router_->GetPendingCount(browser_, &first) + router_->GetPendingCount(browser_, &second), 1);
  KeepingHandler* taker = first.callbacks.empty() ? &second : &first;
  EXPECT_TRUE(router_->RemoveHandler(taker));
  // The handler is no longer registered, so the second removal finds nothing and cancels nothing
  // again.
  EXPECT_FALSE(router_->RemoveHandler(taker));
  Pump();
  EXPECT_EQ(taker->canceled.size(), 1u);
  EXPECT_EQ(failures, std::vector<std::string>{"-1:The query has been canceled"});
  EXPECT_EQ(router_->GetPendingCount(nullptr, nullptr), 0);
}

TEST_F(RouterFixture, NavigationCancelsSilentlyAndTheReleasedContextCancelsOnce) {
  KeepingHandler handler;
  router_->AddHandler(&handler, false);
  Query("a", false, 4);
  Query("b", false, 4);
  Query("c", false, 5);
  Pump();
  EXPECT_EQ(renderer_.GetPendingCount(kPage, 4), 2);
  EXPECT_EQ(renderer_.GetPendingCount(kPage, 5), 1);
  EXPECT_EQ(renderer_.GetPendingCount(kPage, 6), 0);
  router_->OnBeforeBrowse(browser_, /*is_main_frame=*/true);
  Pump();
  // The queries of both contexts, 4 and 5, are canceled, since the navigation concerns the whole
  // browser.
  EXPECT_EQ(handler.canceled.size(), 3u);
  EXPECT_TRUE(failures.empty()) << "navigation tells the page nothing";
  // The page's context goes: one cancel for all its requests, none for a context without any.
  EXPECT_TRUE(renderer_.SendCancel(kPage, 4, 0));
  // The first cancel already cleared context 4 on the page's side. Until then its two requests
  // were still pending there, because the navigation had told the page nothing.
  EXPECT_FALSE(renderer_.SendCancel(kPage, 4, 0));
  EXPECT_FALSE(renderer_.SendCancel(kPage, 9, 0));
  ASSERT_EQ(to_browser_.size(), 1u);
  EXPECT_EQ(to_browser_.front().name, "cefQueryCancel");
  // Context, then request; a request of 0 means all of that context, so one message covers both
  // "a" and "b". It is still in the queue because Pump has not run since.
  EXPECT_EQ(to_browser_.front().args, (ListValue{Value::Int(4), Value::Int(0)}));
}

TEST_F(RouterFixture, CancelOfOneRequestReachesItsHandler) {
  KeepingHandler handler;
  router_->AddHandler(&handler, false);
  int a = Query("a", false);
  Query("b", false);
  Pump();
  // An unknown request is refused and leaves the two real ones alone.
  EXPECT_FALSE(renderer_.SendCancel(kPage, 1, 999));
  EXPECT_TRUE(renderer_.SendCancel(kPage, 1, a));
  Pump();
  EXPECT_EQ(handler.canceled.size(), 1u);
  // Without a handler this counts all open queries of the browser; only "b" is left.
  EXPECT_EQ(router_->GetPendingCount(browser_, nullptr), 1);
  // A page that cancels its own query gets no failure call for it.
  EXPECT_TRUE(failures.empty());
}

TEST_F(RouterFixture, AnswerForAGoneContextIsDroppedButEndsTheRequest) {
  KeepingHandler handler;
  router_->AddHandler(&handler, false);
  Query("a", false, 2);
  Pump();
  // Set after the query has reached the handler, so the context is gone only by the time the
  // answer comes.
  dead_context_ = 2;
  handler.callbacks.begin()->second->Success("late");
  Pump();
  EXPECT_TRUE(successes.empty());
  // The request is closed although neither of its functions was called; otherwise it would be
  // pending forever.
  EXPECT_EQ(renderer_.GetPendingCount(kPage, 0), 0);
}

TEST(RouterConfig, EmptyNamesMakeNoRouter) {
  CefMessageRouterConfig config;
  // One empty name is enough for Create to return null, so callers must check what they get.
  config.js_query_function.clear();
  EXPECT_EQ(CefMessageRouterBrowserSide::Create(config, {}), nullptr);
}

}  // namespace
}  // namespace client
