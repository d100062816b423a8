// The engine's own round trip: UI process -> web process -> UI process as a WebKit user message
// answered by the web-process extension. Prints "p50_us p99_us" for N round trips.
//   bare_webkit_ping <extension dir> <rounds>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct State {
  WebKitWebView* view;
  int rounds;
  std::vector<double> samples;
  Clock::time_point sent;
  GMainLoop* loop;
  // Round trips before this are not counted: the same steady state as the program's figure.
  Clock::time_point measure_from;
};

void SendPing(State* state);

// A reply either ends the run or sends the next ping, so one message is in flight at a time and no
// sample includes waiting behind an earlier ping.
void OnReply(GObject* view, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<State*>(data);
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (reply) g_object_unref(reply);
  // The send time decides, so a ping sent during the warm-up is dropped even if its reply arrives
  // after measure_from.
  if (state->sent >= state->measure_from) {
    state->samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - state->sent).count());
  }
  // Warm-up pings add no sample: with 1000 rounds the loop quits on the 1000th counted reply,
  // however many came before it.
  if (static_cast<int>(state->samples.size()) == state->rounds) {
    g_main_loop_quit(state->loop);
  } else {
    SendPing(state);
  }
}

void SendPing(State* state) {
  state->sent = Clock::now();
  webkit_web_view_send_message_to_page(state->view, webkit_user_message_new("trell-engine.ping", nullptr), nullptr,
                                       OnReply, state);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  // Must be set before the context loads anything, or the web process starts without the extension
  // that answers the pings.
  webkit_web_context_set_web_extensions_directory(context, argv[1]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  State state{view, std::atoi(argv[2]), {}, {}, g_main_loop_new(nullptr, FALSE)};
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, State* s) {
                     // measure_from still at its default value means that no load has finished
                     // yet; without this test a second finished load would start a second chain of
                     // pings.
                     if (event != WEBKIT_LOAD_FINISHED || s->measure_from != Clock::time_point()) return;
                     s->measure_from = Clock::now() + std::chrono::seconds(2);
                     SendPing(s);
                   }),
                   &state);
  webkit_web_view_load_html(view, "<html><body>ping</body></html>", "http://localhost/");
  g_main_loop_run(state.loop);
  std::sort(state.samples.begin(), state.samples.end());
  // With 1000 sorted samples these are indexes 500 and 990.
  std::printf("%.1f %.1f\n", state.samples[state.samples.size() / 2], state.samples[state.samples.size() * 99 / 100]);
  return 0;
}
