/*
 * Keeps one channel state for the whole process and one PageState for each page, and picks the way
 * each message takes. JoinDirectChannel records a page and requests the channel; OnReply passes
 * the answer to Adopt, which checks the socket, opens it and has Join announce the known pages.
 * From then on SendToProgram writes to the socket, while OnFrame holds incoming frames until
 * HandleChannelMessage sees the program's answer for that page. InitDirectChannel must come first,
 * because Deliver needs its extension and callback.
 */
#include "renderer/direct_channel.h"

#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "common/page_channel.h"

namespace renderer {
namespace {

// The two directions switch separately: sending when Join has announced the page, hearing when the
// program's answer to that arrives.
struct PageState {
  bool sends_over_channel = false;
  bool hears_over_channel = false;
  // Frames that overtook the program's answer to the join, in order.
  std::deque<client::ProcessMessage> held;
};

struct ProcessChannel {
  // Goes from kNone to kRequested and then to kOpen or kFailed, or back to kNone when the last
  // unanswered request is refused. Nothing leaves kFailed: from there on the process uses the
  // engine's messages.
  enum class State { kNone, kRequested, kOpen, kFailed };
  WebKitWebExtension* extension = nullptr;
  DeliverToPage deliver;
  State state = State::kNone;
  uint64_t id = 0;
  std::shared_ptr<client::PageChannel> pipe;
  std::map<uint64_t, PageState> pages;
  int requests = 0;  // unanswered
};

// Limits the unanswered requests: the first one and up to three repeats made by later pages or
// documents.
constexpr int kMaxRequests = 4;

ProcessChannel& Channel() {
  static ProcessChannel channel;
  return channel;
}

void Deliver(uint64_t page_id, const client::ProcessMessage& message) {
  ProcessChannel& c = Channel();
  if (WebKitWebPage* page = webkit_web_extension_get_page(c.extension, page_id)) c.deliver(page, message);
}

void OnFrame(client::ChannelFrame frame) {
  auto page = Channel().pages.find(frame.page_id);
  if (page == Channel().pages.end()) return;  // gone meanwhile
  // If the program sent A by the engine and then B over the channel, B can arrive first. It waits
  // here until the program's answer, which travels behind A, has come in.
  if (!page->second.hears_over_channel) {
    page->second.held.push_back(std::move(frame.message));
    return;
  }
  Deliver(frame.page_id, frame.message);
}

void OnClosed() {
  ProcessChannel& c = Channel();
  c.state = ProcessChannel::State::kFailed;
  c.pipe.reset();
  // The queues are moved out and the flags reset before anything is delivered, because a delivery
  // can run page code that sends again or changes the map being walked.
  std::map<uint64_t, std::deque<client::ProcessMessage>> held;
  for (auto& [id, page] : c.pages) {
    page.sends_over_channel = page.hears_over_channel = false;
    held[id] = std::move(page.held);
  }
  for (auto& [id, frames] : held) {
    for (const client::ProcessMessage& message : frames) Deliver(id, message);
  }
}

void Join(WebKitWebPage* page) {
  ProcessChannel& c = Channel();
  auto state = c.pages.find(webkit_web_page_get_id(page));
  if (state == c.pages.end() || state->second.sends_over_channel) return;
  // Travels by the engine's messages, behind what the page has already sent that way, so the
  // program knows from it that frames may now follow. Later calls for the same page stop at the
  // flag and announce nothing.
  GVariant* params = g_variant_new("(tt)", static_cast<guint64>(c.id), static_cast<guint64>(state->first));
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(client::kChannelJoinMessage, params), nullptr,
                                       nullptr, nullptr);
  state->second.sends_over_channel = true;
}

// The end handed over must be a stream socket whose other end wrote first the token the program
// named: only the program knows it.
bool IsProgramsEnd(int fd, GVariant* token) {
  int domain = 0, type = 0;
  socklen_t size = sizeof(int);
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) return false;
  // The call before wrote the length of its result into this variable, so it is set anew.
  size = sizeof(int);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return false;
  gsize expected_size = 0;
  const void* expected = g_variant_get_fixed_array(token, &expected_size, 1);
  if (expected_size != client::kChannelTokenSize) return false;
  uint8_t written[client::kChannelTokenSize];
  // Written before the answer was sent, so it is there now or never.
  ssize_t got = recv(fd, written, sizeof written, MSG_DONTWAIT);
  // Reading takes the token out of the stream, so the channel opened afterwards starts at the
  // first frame. An empty socket gives -1 and a short token fewer bytes; both are refused.
  return got == static_cast<ssize_t>(sizeof written) && memcmp(written, expected, sizeof written) == 0;
}

void Adopt(WebKitUserMessage* reply) {
  ProcessChannel& c = Channel();
  // Set before the checks, so that each early return leaves the channel failed for good; only a
  // socket that passes them changes this to kOpen.
  c.state = ProcessChannel::State::kFailed;
  GVariant* params = webkit_user_message_get_parameters(reply);
  GUnixFDList* fd_list = webkit_user_message_get_fd_list(reply);
  if (g_strcmp0(webkit_user_message_get_name(reply), client::kChannelReplyMessage) != 0 || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE("(tay)")) || !fd_list || g_unix_fd_list_get_length(fd_list) != 1) {
    return;
  }
  guint64 id = 0;
  GVariant* token = nullptr;
  g_variant_get(params, "(t@ay)", &id, &token);
  // The list hands out a duplicate and keeps its own descriptor, so this one has to be closed here
  // or given to the channel.
  int fd = g_unix_fd_list_get(fd_list, 0, nullptr);
  bool ours = fd >= 0 && IsProgramsEnd(fd, token);
  g_variant_unref(token);
  if (fd < 0) return;
  if (!ours) {
    close(fd);
    g_warning("the channel's end handed over is not the program's; staying with the engine's messages");
    return;
  }
  c.id = id;
  c.pipe = client::PageChannel::Open(fd, OnFrame, OnClosed);
  c.state = ProcessChannel::State::kOpen;
  // Pages that appeared while the request was under way could not be joined then, so they are
  // joined now.
  for (const auto& [page_id, state] : c.pages) {
    if (WebKitWebPage* page = webkit_web_extension_get_page(c.extension, page_id)) Join(page);
  }
}

void OnReply(GObject* page, GAsyncResult* result, gpointer) {
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
  ProcessChannel& c = Channel();
  // With two requests out, a refusal leaves 1 and the state stays kRequested, so the other answer
  // can still be adopted. A second refusal leaves 0 and allows a new request.
  --c.requests;
  if (c.state != ProcessChannel::State::kRequested) {
    // An answer to a request made again: its channel is not needed, and closing our end of it
    // ends the program's.
    if (GUnixFDList* fd_list = reply ? webkit_user_message_get_fd_list(reply) : nullptr) {
      gint count = 0;
      gint* fds = g_unix_fd_list_steal_fds(fd_list, &count);
      for (gint i = 0; i < count; ++i) close(fds[i]);
      g_free(fds);
    }
  } else if (!reply) {
    // Refused: asked again with the next page or document.
    if (c.requests == 0) c.state = ProcessChannel::State::kNone;
  } else {
    Adopt(reply);
  }
  if (reply) g_object_unref(reply);
}

// The page is already being disposed of here, so its id is packed into the pointer instead. Frames
// that arrive for it later find no entry and are dropped.
void OnPageGone(gpointer page_id, GObject*) { Channel().pages.erase(GPOINTER_TO_SIZE(page_id)); }

}  // namespace

void InitDirectChannel(WebKitWebExtension* extension, DeliverToPage deliver) {
  Channel().extension = extension;
  Channel().deliver = std::move(deliver);
}

void JoinDirectChannel(WebKitWebPage* page) {
  ProcessChannel& c = Channel();
  guint64 page_id = webkit_web_page_get_id(page);
  // True only when the page is new, so its later documents add no second weak reference.
  if (c.pages.emplace(page_id, PageState()).second) {
    g_object_weak_ref(G_OBJECT(page), OnPageGone, GSIZE_TO_POINTER(page_id));
  }
  // A page that is not yet the view's (the first page of a process that a navigation moves to)
  // gets no answer at all: the request is made again with the page's next document.
  if (c.state == ProcessChannel::State::kNone ||
      (c.state == ProcessChannel::State::kRequested && c.requests < kMaxRequests)) {
    c.state = ProcessChannel::State::kRequested;
    ++c.requests;
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(client::kChannelRequestMessage, nullptr),
                                         nullptr, OnReply, nullptr);
  } else if (c.state == ProcessChannel::State::kOpen) {
    Join(page);
  }
}

bool HandleChannelMessage(WebKitWebPage* page, WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), client::kChannelJoinedMessage) != 0) return false;
  ProcessChannel& c = Channel();
  GVariant* params = webkit_user_message_get_parameters(message);
  auto state = c.pages.find(webkit_web_page_get_id(page));
  if (c.state != ProcessChannel::State::kOpen || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(t)")) ||
      state == c.pages.end()) {
    return true;
  }
  guint64 id = 0;
  g_variant_get(params, "(t)", &id);
  // An answer that names another channel, or a repeated one, is claimed as handled but changes
  // nothing.
  if (id != c.id || state->second.hears_over_channel) return true;
  state->second.hears_over_channel = true;
  uint64_t page_id = state->first;
  // Moved out, like the id, because a delivery may lead to this page's entry being erased.
  std::deque<client::ProcessMessage> held = std::move(state->second.held);
  for (const client::ProcessMessage& held_message : held) Deliver(page_id, held_message);
  return true;
}

void SendToProgram(WebKitWebPage* page, const client::ProcessMessage& message) {
  ProcessChannel& c = Channel();
  guint64 page_id = webkit_web_page_get_id(page);
  if (c.state == ProcessChannel::State::kOpen) {
    auto state = c.pages.find(page_id);
    // When the channel doesn't take the message, it goes the engine's way below.
    if (state != c.pages.end() && state->second.sends_over_channel && c.pipe->Send(page_id, message)) return;
  }
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(message.name.c_str(), client::ListToVariant(message.args)), nullptr, nullptr,
      nullptr);
}

}  // namespace renderer
