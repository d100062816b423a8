// A handler connected through SignalConnection runs exactly while its holder lives, whatever
// happens to the instance or the holder meanwhile; GLib never has cause to warn.
#include "engine/signal_connection.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace engine {
namespace {

struct Counter {
  int calls = 0;
  std::function<void()> during;  // run inside the handler
};

void OnActivate(GSimpleAction*, GVariant*, Counter* counter) {
  ++counter->calls;
  if (counter->during) counter->during();
}

GSimpleAction* NewAction() { return g_simple_action_new("a", nullptr); }
void Fire(GSimpleAction* action) { g_action_activate(G_ACTION(action), nullptr); }

class SignalConnectionTest : public ::testing::Test {
 protected:
  // Any GLib warning or critical (e.g. "instance has no handler with id") fails the test.
  void SetUp() override { g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)); }
};

TEST_F(SignalConnectionTest, HandlerRunsWhileTheHolderLivesAndNeverAfter) {
  GSimpleAction* action = NewAction();
  Counter counter;
  {
    SignalConnection connection(action, "activate", G_CALLBACK(OnActivate), &counter);
    EXPECT_TRUE(connection.IsConnected());
    Fire(action);
    EXPECT_EQ(counter.calls, 1);
  }
  Fire(action);
  EXPECT_EQ(counter.calls, 1);
  g_object_unref(action);
}

// Each way the instance can stop carrying the handler before the holder goes.
TEST_F(SignalConnectionTest, InstanceGoingFirstLeavesNothingToUndo) {
  struct Case {
    std::string name;
    std::function<void(GSimpleAction*&)> end;
  };
  const Case cases[] = {
      {"finalized", [](GSimpleAction*& a) { g_clear_object(&a); }},
      // What gtk_widget_destroy does to a widget someone still holds.
      {"disposed but alive", [](GSimpleAction*& a) { g_object_run_dispose(G_OBJECT(a)); }},
      {"handlers dropped by others",
       [](GSimpleAction*& a) { g_signal_handlers_disconnect_matched(a, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                                    reinterpret_cast<gpointer>(OnActivate), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GSimpleAction* action = NewAction();
    Counter counter;
    {
      SignalConnection connection(action, "activate", G_CALLBACK(OnActivate), &counter);
      c.end(action);
      EXPECT_FALSE(connection.IsConnected());
      connection.Disconnect();  // and once more from the destructor
    }
    if (action) {
      Fire(action);
      g_object_unref(action);
    }
    EXPECT_EQ(counter.calls, 0);
  }
}

TEST_F(SignalConnectionTest, MovingHandsTheConnectionOnWhole) {
  GSimpleAction* action = NewAction();
  Counter counter;
  SignalConnections held;
  {
    SignalConnection first(action, "activate", G_CALLBACK(OnActivate), &counter);
    held.push_back(std::move(first));
    EXPECT_FALSE(first.IsConnected());
    first.Disconnect();  // the moved-from holder undoes nothing
  }
  // Growing the list moves what it holds.
  for (int i = 0; i < 16; ++i) held.emplace_back(action, "activate", G_CALLBACK(OnActivate), &counter);
  Fire(action);
  EXPECT_EQ(counter.calls, 17);

  // Assigning over a live connection ends the one it had.
  Counter other;
  GSimpleAction* second = NewAction();
  held[0] = SignalConnection(second, "activate", G_CALLBACK(OnActivate), &other);
  Fire(action);
  EXPECT_EQ(counter.calls, 17 + 16);
  Fire(second);
  EXPECT_EQ(other.calls, 1);

  held.clear();
  Fire(action);
  Fire(second);
  EXPECT_EQ(counter.calls, 33);
  EXPECT_EQ(other.calls, 1);
  g_object_unref(second);
  g_object_unref(action);
}

// As a browser's close does from its page's "close" handler: every connection, the running
// one included, goes while the signal is being emitted.
TEST_F(SignalConnectionTest, HandlerMayDropItsOwnConnection) {
  GSimpleAction* action = NewAction();
  Counter counter, later;
  SignalConnections held;
  counter.during = [&] { held.clear(); };
  held.emplace_back(action, "activate", G_CALLBACK(OnActivate), &counter);
  held.emplace_back(action, "activate", G_CALLBACK(OnActivate), &later);
  Fire(action);
  EXPECT_EQ(counter.calls, 1);
  EXPECT_EQ(later.calls, 0) << "a handler dropped during the emission does not run";
  Fire(action);
  EXPECT_EQ(counter.calls, 1);
  g_object_unref(action);
}

// Data the connection owns (as the inspector's window requests are) is freed exactly once, when
// the handler goes, whichever way it goes; never while the handler may still run.
TEST_F(SignalConnectionTest, OwnedDataIsFreedOnceWithTheHandler) {
  struct Case {
    std::string name;
    std::function<void(GSimpleAction*&, SignalConnections&)> end;
  };
  const Case cases[] = {
      {"holder dropped", [](GSimpleAction*&, SignalConnections& held) { held.clear(); }},
      {"instance finalized", [](GSimpleAction*& a, SignalConnections&) { g_clear_object(&a); }},
      {"instance disposed", [](GSimpleAction*& a, SignalConnections&) { g_object_run_dispose(G_OBJECT(a)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static int freed;
    freed = 0;
    GSimpleAction* action = NewAction();
    SignalConnections held;
    auto forget = [](gpointer data, GClosure*) {
      delete static_cast<Counter*>(data);
      ++freed;
    };
    held.emplace_back(action, "activate", G_CALLBACK(OnActivate), new Counter, forget);
    for (int i = 0; i < 8; ++i) held.emplace_back(action, "activate", G_CALLBACK(OnActivate), new Counter, forget);
    Fire(action);
    EXPECT_EQ(freed, 0) << "moves inside the list free nothing";
    c.end(action, held);
    EXPECT_EQ(freed, 9);
    held.clear();
    if (action) g_object_unref(action);
    EXPECT_EQ(freed, 9);
  }
}

}  // namespace
}  // namespace engine
