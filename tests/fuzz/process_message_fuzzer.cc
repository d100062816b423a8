// Feeds arbitrary bytes to what the program and a web process decode from each other: the typed
// list of a page message, as it arrives inside the engine's message, then the decoded message to
// both ends of the query router, the way a compromised web process or a damaged message could.
//
// The same input is also read as the byte stream of a web process's direct channel.
//
// Input: one byte choosing the message name, then the list's wire bytes.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "browser/message_router_browser_side.h"
#include "common/message_router_common.h"
#include "common/page_channel.h"
#include "common/process_message.h"
#include "common/string_util.h"
#include "renderer/query_state.h"

namespace {

using client::CefMessageRouterBrowserSide;
using client::ListValue;
using client::ProcessMessage;
using client::Value;

const char* const kNames[] = {"cefQuery",
                              "cefQueryCancel",
                              client::kHostBridgeMessage,
                              client::kInvokePageFunctionMessage,
                              client::kFocusedNodeChangedMessage,
                              "zkcweb",
                              "zkcwin",
                              "zkccfg",
                              "qzvxcweb",
                              "ResponseFunc.Message!",
                              ""};
constexpr int kPage = 3;

// Every string that was decoded is UTF-8, by GLib's own judgement (which stops at NUL, so each
// piece between NULs is asked on its own).
void CheckUtf8(const ListValue& list) {
  for (const Value& value : list) {
    if (value.type() == Value::Type::kList) CheckUtf8(value.GetList());
    if (value.type() != Value::Type::kString) continue;
    const std::string text = value.GetString();
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      if (!g_utf8_validate(text.data() + start, static_cast<gssize>(end - start), nullptr)) std::abort();
      start = end + 1;
    }
  }
}

std::string WireBytes(const ListValue& list) {
  GVariant* wire = g_variant_ref_sink(client::ListToVariant(list));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(wire, &size, 1));
  std::string bytes(data, size);
  g_variant_unref(wire);
  return bytes;
}

ListValue Decode(const uint8_t* data, size_t size) {
  GVariant* wire = g_variant_ref_sink(g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1));
  ListValue list = client::ListFromVariant(wire);
  g_variant_unref(wire);
  return list;
}

// Both processes' messages cross the wire form, as they do between the real processes.
ProcessMessage Carried(const ProcessMessage& message) {
  std::string bytes = WireBytes(message.args);
  return {message.name, Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())};
}

class FakeBrowser : public client::RouterBrowser {
 public:
  int GetIdentifier() const override { return kPage; }
  void SendProcessMessage(const ProcessMessage& message) override { sent.push_back(Carried(message)); }
  std::deque<ProcessMessage> sent;
};

// Takes some queries and answers some of them at once, some twice, some never.
class Handler : public CefMessageRouterBrowserSide::Handler {
 public:
  bool OnQuery(client::RouterBrowserRef, int64_t, int64_t, const std::string& request, bool,
               std::shared_ptr<CefMessageRouterBrowserSide::Callback> callback) override {
    if (request.empty() || request[0] == 'n') return false;
    if (request[0] == 's') callback->Success(request);
    if (request[0] == 'f') callback->Failure(-2, request);
    if (request[0] == 'p') {
      callback->Success("1");
      callback->Success("2");
    }
    if (request[0] == 'k') kept.push_back(callback);
    return true;
  }
  std::vector<std::shared_ptr<CefMessageRouterBrowserSide::Callback>> kept;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string name = kNames[data[0] % (sizeof(kNames) / sizeof(kNames[0]))];
  ListValue list = Decode(data + 1, size - 1);

  // As a channel's stream: whole frames within the input, UTF-8 throughout, until it ends or breaks.
  for (size_t at = 0; at < size;) {
    size_t used = 0;
    client::ChannelFrame frame;
    if (client::CutChannelFrame(data + at, size - at, &used, &frame) != client::ChannelCut::kFrame) break;
    if (used == 0 || used > size - at || client::ValidUtf8(frame.message.name) != frame.message.name) std::abort();
    CheckUtf8(frame.message.args);
    at += used;
  }

  CheckUtf8(list);
  // What was decoded is written back the same way: encoding is stable after one round.
  std::string once = WireBytes(list);
  ListValue again = Decode(reinterpret_cast<const uint8_t*>(once.data()), once.size());
  if (WireBytes(again) != once) std::abort();
  client::DescribeList(list);

  // Both ends of the router, joined by queues; UI-thread tasks run in order after each step.
  std::deque<std::function<void()>> tasks;
  auto router = CefMessageRouterBrowserSide::Create(
      client::CefMessageRouterConfig(), {[] { return true; }, [&tasks](std::function<void()> t) { tasks.push_back(t); }});
  Handler handler;
  router->AddHandler(&handler, false);
  auto browser = std::make_shared<FakeBrowser>();
  std::deque<ProcessMessage> to_browser;
  client::RendererQueryState renderer(
      client::CefMessageRouterConfig(), [&](int, const ProcessMessage& m) { to_browser.push_back(Carried(m)); },
      [](int context_id) { return context_id != 2; });
  // Pending requests for the hostile answers to find, in two contexts, one persistent.
  renderer.SendQuery(kPage, 1, 1, "k", false, [](const std::string&) {}, [](int, const std::string&) {});
  renderer.SendQuery(kPage, 1, 2, "k", true, [](const std::string&) {}, [](int, const std::string&) {});

  // The hostile message, to whichever end takes its name.
  ProcessMessage message{name, list};
  router->OnProcessMessageReceived(browser, message);
  if (name == "cefQuery" || client::IsHostBridgeFunctionName(name)) renderer.OnResponse(kPage, list);

  for (int rounds = 0; rounds < 64 && (!tasks.empty() || !to_browser.empty() || !browser->sent.empty()); ++rounds) {
    while (!tasks.empty()) {
      auto task = tasks.front();
      tasks.pop_front();
      task();
    }
    while (!to_browser.empty()) {
      router->OnProcessMessageReceived(browser, to_browser.front());
      to_browser.pop_front();
    }
    while (!browser->sent.empty()) {
      renderer.OnResponse(kPage, browser->sent.front().args);
      browser->sent.pop_front();
    }
  }
  for (auto& callback : handler.kept) callback->Success("late");
  router->CancelPending(browser, nullptr);
  router->RemoveHandler(&handler);
  while (!tasks.empty()) {
    auto task = tasks.front();
    tasks.pop_front();
    task();
  }
  renderer.SendCancel(kPage, 1, 0);
  return 0;
}
