#include "engine/direct_channel.h"

#include <gio/gunixfdlist.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <deque>
#include <map>

#include "common/logging.h"
#include "common/page_channel.h"
#include "engine/browser.h"
#include "engine/engine.h"

namespace engine {

struct ProgramChannel {
  uint64_t id = 0;
  const Browser* requested_by = nullptr;  // for counting only, never dereferenced
  std::shared_ptr<client::PageChannel> pipe;
  // Pages that joined, by page id; a closed browser's entry stays, empty, so that its page's late
  // frames are dropped rather than held.
  std::map<uint64_t, std::weak_ptr<Browser>> pages;
  // Frames that overtook their page's join, in order.
  std::map<uint64_t, std::deque<client::ProcessMessage>> held;
  size_t held_count = 0;
  // Holds on reading, see HoldDeliveringChannel.
  int holds = 0;
};

namespace {

// A web process that never joins the pages it writes for is not waited for without end.
constexpr size_t kMaxHeldFrames = 100000;
// Channels asked for through one browser's page that no page has joined yet: a web process asks
// again only while its first answers are outstanding.
constexpr int kMaxUnjoinedChannels = 4;

std::map<uint64_t, std::shared_ptr<ProgramChannel>>& Channels() {
  static std::map<uint64_t, std::shared_ptr<ProgramChannel>> channels;
  return channels;
}

void Deliver(const std::shared_ptr<Browser>& browser, const client::ProcessMessage& message) {
  browser->client()->OnProcessMessageReceived(browser, message);
}

// The channel whose frame is being delivered now, 0 outside a delivery.
uint64_t delivering_channel = 0;

void OnFrame(uint64_t channel_id, client::ChannelFrame frame) {
  auto it = Channels().find(channel_id);
  if (it == Channels().end()) return;
  std::shared_ptr<ProgramChannel> channel = it->second;
  auto page = channel->pages.find(frame.page_id);
  if (page != channel->pages.end()) {
    if (std::shared_ptr<Browser> browser = page->second.lock()) {
      uint64_t outer = delivering_channel;
      delivering_channel = channel_id;
      Deliver(browser, frame.message);
      delivering_channel = outer;
    }
    return;
  }
  if (++channel->held_count > kMaxHeldFrames) {
    TRELL_LOG(Warning) << "a web process wrote for pages that never joined its channel; channel closed";
    channel->pipe->Close();
    Channels().erase(channel_id);
    return;
  }
  channel->held[frame.page_id].push_back(std::move(frame.message));
}

bool OpenChannel(const Browser* browser, WebKitUserMessage* request) {
  int unjoined = 0;
  for (const auto& [id, channel] : Channels()) unjoined += channel->requested_by == browser && channel->pages.empty();
  if (unjoined >= kMaxUnjoinedChannels) return false;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  // The token goes first, before anything else can be written on our end; a fresh socket takes
  // it whole.
  uint8_t token[client::kChannelTokenSize];
  if (getrandom(token, sizeof token, 0) != static_cast<ssize_t>(sizeof token) ||
      send(fds[0], token, sizeof token, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof token)) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  static uint64_t next_id = 0;
  auto channel = std::make_shared<ProgramChannel>();
  channel->id = ++next_id;
  channel->requested_by = browser;
  uint64_t id = channel->id;
  channel->pipe = client::PageChannel::Open(
      fds[0], [id](client::ChannelFrame frame) { OnFrame(id, std::move(frame)); }, [id] { Channels().erase(id); });
  Channels()[id] = channel;
  GUnixFDList* fd_list = g_unix_fd_list_new();
  g_unix_fd_list_append(fd_list, fds[1], nullptr);
  close(fds[1]);
  GVariant* params = g_variant_new("(t@ay)", static_cast<guint64>(id),
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, token, sizeof token, 1));
  webkit_user_message_send_reply(request, webkit_user_message_new_with_fd_list(client::kChannelReplyMessage, params,
                                                                               fd_list));
  g_object_unref(fd_list);
  return true;
}

void Join(const std::shared_ptr<Browser>& browser, ChannelLink& link, WebKitWebView* view, GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tt)"))) return;
  guint64 channel_id = 0, page_id = 0;
  g_variant_get(params, "(tt)", &channel_id, &page_id);
  // The engine says which page wrote this; a page speaks only for itself.
  if (page_id != webkit_web_view_get_page_id(view)) return;
  auto it = Channels().find(channel_id);
  if (it == Channels().end()) return;
  std::shared_ptr<ProgramChannel> channel = it->second;
  // What the page's earlier web process wrote comes before anything of the new one.
  std::shared_ptr<ProgramChannel> earlier = link.channel.lock();
  if (earlier && earlier != channel) earlier->pipe->Drain();
  channel->pages[page_id] = browser;
  link.channel = channel;
  link.page_id = page_id;
  // Beside the page messages' own trace: which way they take.
  static const bool trace = [] {
    const char* value = std::getenv("TRELL_TRACE_PAGE_MESSAGES");
    return value && std::string(value) == "1";
  }();
  if (trace) {
    TRELL_LOG(Info) << "the page of browser " << browser->GetIdentifier() << " speaks over channel " << channel_id;
  }
  // After everything sent the engine's way so far; the page waits for it before it reads what
  // comes over the channel.
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new(client::kChannelJoinedMessage, g_variant_new("(t)", channel_id)), nullptr,
      nullptr, nullptr);
  auto held = channel->held.find(page_id);
  if (held == channel->held.end()) return;
  std::deque<client::ProcessMessage> frames = std::move(held->second);
  channel->held.erase(held);
  channel->held_count -= frames.size();
  for (const client::ProcessMessage& message : frames) Deliver(browser, message);
}

}  // namespace

bool HandleChannelMessage(const std::shared_ptr<Browser>& browser, ChannelLink& link, WebKitWebView* view,
                          WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, client::kChannelRequestMessage) == 0) {
    // Unhandled, the web process hears so and goes on with the engine's messages.
    return OpenChannel(browser.get(), message);
  }
  if (g_strcmp0(name, client::kChannelJoinMessage) == 0) {
    Join(browser, link, view, webkit_user_message_get_parameters(message));
    return true;
  }
  return false;
}

bool SendOverChannel(ChannelLink& link, uint64_t page_id, const client::ProcessMessage& message) {
  std::shared_ptr<ProgramChannel> channel = link.channel.lock();
  if (!channel) return false;
  if (page_id != link.page_id) {
    // The page has moved on to another web process; it joins that process's channel in turn.
    // Frames of the page it was are still delivered.
    link.channel.reset();
    return false;
  }
  return channel->pipe->Send(link.page_id, message);
}

void DrainChannel(ChannelLink& link) {
  if (std::shared_ptr<ProgramChannel> channel = link.channel.lock()) channel->pipe->Drain();
}

uint64_t HoldDeliveringChannel() {
  if (!CurrentlyOnUIThread()) return 0;
  auto it = Channels().find(delivering_channel);
  if (it == Channels().end()) return 0;
  if (it->second->holds++ == 0) it->second->pipe->SetPaused(true);
  return it->first;
}

void ReleaseChannel(uint64_t channel_id) {
  if (!CurrentlyOnUIThread()) return;
  auto it = Channels().find(channel_id);
  if (it == Channels().end() || it->second->holds == 0) return;
  std::shared_ptr<ProgramChannel> channel = it->second;
  if (--channel->holds == 0) channel->pipe->SetPaused(false);
}

void LeaveChannel(ChannelLink& link) {
  if (std::shared_ptr<ProgramChannel> channel = link.channel.lock()) channel->pages[link.page_id].reset();
  link = {};
}

}  // namespace engine
