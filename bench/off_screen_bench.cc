// Off-screen browsers beside a bare windowed WebKitGTK view, in the same run: the frame rate of a
// CSS animation at 1280×720 (frames the host received vs the windowed view's animation frames),
// the program's CPU time per frame (program and web processes, both sides), the time from a page
// change to the frame that shows it at the host (p50, p99), and what crosses to the host per frame
// as bytes (notices and pool records over the frame's size: 0 means no copy of the pixels).
// Run: build/bench/off_screen_bench
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "http_server.h"
#include "off_screen_host.h"
#include "process_tree.h"

namespace {

using namespace harness;
using bench::TreeCpuMs;
using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;

constexpr int kWidth = 1280, kHeight = 720;
constexpr auto kSettle = std::chrono::seconds(1);
constexpr int kMeasureSeconds = 5;

// Two boxes crossing the page for ever; the page counts its own animation frames for five seconds
// from one second after its load, and puts the rate in its title ("fps N").
const char kAnimation[] =
    "<html><head><title>Animation</title><style>body{margin:0;width:1280px;height:720px;overflow:hidden;"
    "background:#264653}.b{position:absolute;width:220px;height:220px;background:#e76f51;border-radius:30px;"
    "animation:m 2s linear infinite}@keyframes m{from{transform:translate(0,0) rotate(0)}"
    "to{transform:translate(1000px,460px) rotate(360deg)}}</style></head><body><div class=b></div>"
    "<div class=b style='animation-delay:-1s;background:#2a9d8f'></div><script>"
    "let frames = 0, start = 0;"
    "function tick(t) { if (!start) start = t; ++frames;"
    "  if (t - start >= 5000) { document.title = 'fps ' + (frames * 1000 / (t - start)).toFixed(1); return; }"
    "  requestAnimationFrame(tick); }"
    "addEventListener('load', () => setTimeout(() => requestAnimationFrame(tick), 1000));"
    "</script></body></html>";

const char kStill[] = "<html><head><title>Still</title></head><body style='margin:0;background:#000000'></body></html>";

// The page changes its colour by itself now and then (colour i: blue i), noting when, by the
// clock the host reads too.
constexpr int kPageChanges = 120;
const char kChanging[] =
    "<html><head><title>Changing</title></head><body style='margin:0;background:#000000'><script>"
    "let i = 0; const stamps = [];"
    "function change() { ++i; document.body.style.background = 'rgb(0,0,' + i + ')';"
    "  stamps.push(i + ' ' + (performance.timeOrigin + performance.now()).toFixed(3));"
    "  if (i < 120) setTimeout(change, 40 + Math.random() * 30); else document.title = 'done'; }"
    "addEventListener('load', () => setTimeout(change, 1000));"
    "</script></body></html>";

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Animation {
  double page_fps = 0;        // the page's own count
  double host_fps = 0;        // frames that reached the host (ours only)
  double cpu_ms_per_frame = 0;
  double bytes_per_frame = 0;  // over the host link and the frame socket (ours only)
};

ProgramOptions OffScreenProgram() {
  ProgramOptions options = ProgramOptions::Quiet();
  options.args.push_back("--off-screen-rendering-enabled");
  options.display = "\x01unset";
  options.extra_env["WAYLAND_DISPLAY"] = "\x01unset";
  return options;
}

bool CreateOffScreen(HostConnection& host, OffScreenHost& frames, uint32_t window, const std::string& url) {
  FrameWriter create = CreateOffScreenFrame(window, kWidth, kHeight, url);
  host.Send(create);
  if (!host.WaitFrame([window](const FrameReader& f) {
        return f.type() == hostframe::kBrowserCreated && f.GetU32(Field::kWindowId) == window;
      })) {
    return false;
  }
  return frames.frame_socket() >= 0 || frames.ConnectFrameSocket();
}

// A program drawing off-screen, a host connected to it, and one browser of the host's at `url`.
struct Session {
  explicit Session(const std::string& url)
      : program(dir, OffScreenProgram()), host((Listening(program), program.SocketPath())), frames(host) {
    host.set_keep_history(false);
    host.WaitType(hostframe::kConnected);
    if (!CreateOffScreen(host, frames, 1, url)) std::abort();
  }
  static void Listening(Program& program) {
    if (!program.WaitListening()) std::abort();
  }
  int pid() { return program.process().pid(); }

  TestDir dir;
  Program program;
  HostConnection host;
  OffScreenHost frames;
};

std::optional<std::string> TitleLike(HostConnection& host, uint32_t window, const std::string& prefix,
                                     Clock::duration timeout) {
  auto f = host.WaitFrame(
      [&](const FrameReader& r) {
        return r.type() == hostframe::kTitleChanged && r.GetU32(Field::kWindowId) == window &&
               r.GetText(Field::kTitle).rfind(prefix, 0) == 0;
      },
      timeout);
  if (!f) return std::nullopt;
  return FrameReader(*f).GetText(Field::kTitle);
}

// Ours: the host takes every frame as it comes and gives it back at once, reading it in place.
Animation OursAnimation(const std::string& url) {
  Session session(url);
  HostConnection& host = session.host;
  OffScreenHost& frames = session.frames;
  host.WaitFrame([](const FrameReader& f) {
    return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kLoadPhase) == 1;
  });
  const auto settle_end = Clock::now() + kSettle;
  while (Clock::now() < settle_end) frames.NextFrame(1, std::chrono::seconds(1), false, false);
  const double cpu_start = TreeCpuMs(session.pid());
  const uint64_t socket_start = frames.socket_bytes();
  const auto start = Clock::now(), end = start + std::chrono::seconds(kMeasureSeconds);
  int count = 0;
  uint64_t notice_bytes = 0, frame_bytes = 0;
  while (Clock::now() < end) {
    auto frame = frames.NextFrame(1, std::chrono::seconds(1), false, false);
    if (!frame) continue;
    ++count;
    notice_bytes += 80 + frame->damage.size();
    frame_bytes += uint64_t{frame->stride} * frame->height;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Animation result;
  result.host_fps = count / seconds;
  result.cpu_ms_per_frame = (TreeCpuMs(session.pid()) - cpu_start) / std::max(1, count);
  result.bytes_per_frame =
      count ? static_cast<double>(notice_bytes + frames.socket_bytes() - socket_start) / count : 0;
  if (frame_bytes) std::printf("ours: %.0f bytes a frame cross to the host, of %.0f\n", result.bytes_per_frame,
                               static_cast<double>(frame_bytes) / std::max(1, count));
  // The page's count ends by then: its title arrives unless the host held its frames back.
  while (auto frame = frames.NextFrame(1, std::chrono::milliseconds(100), false, false)) {
    if (auto title = TitleLike(host, 1, "fps ", std::chrono::seconds(0))) {
      result.page_fps = std::atof(title->c_str() + 4);
      break;
    }
  }
  if (!result.page_fps) {
    if (auto title = TitleLike(host, 1, "fps ", std::chrono::seconds(10))) result.page_fps = std::atof(title->c_str() + 4);
  }
  return result;
}

Animation BareAnimation(const std::string& url) {
  TestDir dir;
  Process bare({TRELL_BENCH_DIR "/bare_webkit", "1", url},
               {{"DISPLAY", SharedXServer().display()}, {"HOME", dir.home()}, {"XDG_RUNTIME_DIR", dir.runtime()},
                {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"BARE_WEBKIT_SIZE", "1280x720"}},
               dir.work(), dir.path() + "/bare");
  WaitUntil([&] { return bare.Stdout().find("ready") != std::string::npos; });
  std::this_thread::sleep_for(kSettle);
  const double cpu_start = TreeCpuMs(bare.pid());
  const auto start = Clock::now();
  Animation result;
  WaitUntil([&] { return bare.Stdout().find("title fps ") != std::string::npos; }, std::chrono::seconds(30));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string out = bare.Stdout();
  const size_t at = out.find("title fps ");
  result.page_fps = at == std::string::npos ? 0 : std::atof(out.c_str() + at + 10);
  const double frames = result.page_fps * seconds;
  result.cpu_ms_per_frame = frames > 0 ? (TreeCpuMs(bare.pid()) - cpu_start) / frames : 0;
  return result;
}

// From a script's change of the page's colour (sent by the host) to the first frame at the host
// that shows it.
std::vector<double> ChangeToHostMs(const std::string& url, int rounds) {
  Session session(url);
  HostConnection& host = session.host;
  OffScreenHost& frames = session.frames;
  host.WaitFrame([](const FrameReader& f) {
    return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kLoadPhase) == 1;
  });
  frames.FrameWhere(1, [](const SeenFrame& f) { return (f.corner & 0xFFFFFF) == 0; });
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const uint32_t rgb = (i % 2) ? 0x000000 : 0x00FF00;
    char script[128];
    std::snprintf(script, sizeof script, "document.body.style.background = '#%06x'; 1", rgb);
    FrameWriter evaluate(hostframe::kEvaluateScript);
    evaluate.Set(Field::kWindowId, 1).Set(Field::kRequestId, static_cast<uint32_t>(i + 1)).SetText(Field::kScript, script);
    const auto sent = Clock::now();
    host.Send(evaluate);
    auto frame = [&] {
      for (;;) {
        auto f = frames.NextFrame(1, std::chrono::seconds(10), false, false);
        if (!f || (f->corner & 0xFFFFFF) == rgb) return f;
      }
    }();
    if (!frame) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  return ms;
}

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// From the page's own change of its colour to the first frame at the host that shows it.
std::vector<double> PageChangeToHostMs(const std::string& url) {
  Session session(url);
  HostConnection& host = session.host;
  OffScreenHost& frames = session.frames;
  std::map<int, double> seen;  // colour -> when the host had it
  uint32_t last = 0;
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (static_cast<int>(seen.size()) < kPageChanges && Clock::now() < end) {
    auto frame = frames.NextFrame(1, std::chrono::seconds(1), false, false);
    if (!frame) continue;
    const uint32_t blue = frame->corner & 0xFF;
    if (blue != last && !seen.count(static_cast<int>(blue))) seen[static_cast<int>(blue)] = WallMs();
    last = blue;
  }
  FrameWriter evaluate(hostframe::kEvaluateScript);
  evaluate.Set(Field::kWindowId, 1).Set(Field::kRequestId, 1).SetText(Field::kScript, "stamps.join(',')");
  host.Send(evaluate);
  auto answer = host.WaitFrame([](const FrameReader& f) { return f.type() == hostframe::kScriptResult; });
  std::vector<double> ms;
  if (!answer) return ms;
  std::string text = FrameReader(*answer).GetText(Field::kText);
  std::replace(text.begin(), text.end(), '"', ' ');
  std::replace(text.begin(), text.end(), ',', ' ');
  std::istringstream stamps(text);
  int colour;
  double at;
  while (stamps >> colour >> at) {
    if (seen.count(colour)) ms.push_back(seen[colour] - at);
  }
  return ms;
}

}  // namespace

int main() {
  HttpServer http;
  http.Serve("/animation.html", {"text/html", kAnimation});
  http.Serve("/still.html", {"text/html", kStill});
  http.Serve("/changing.html", {"text/html", kChanging});
  const std::string animation = http.Url("/animation.html"), still = http.Url("/still.html");

  // Median of three runs of each, alternating sides.
  std::vector<Animation> ours, bare;
  for (int r = 0; r < 3; ++r) {
    bare.push_back(BareAnimation(animation));
    ours.push_back(OursAnimation(animation));
  }
  auto median = [](const std::vector<Animation>& runs, double Animation::*field) {
    std::vector<double> v;
    for (const Animation& a : runs) v.push_back(a.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const std::vector<double> latency = ChangeToHostMs(still, 200);
  const std::vector<double> page_latency = PageChangeToHostMs(http.Url("/changing.html"));
  const double host_fps = median(ours, &Animation::host_fps), bare_fps = median(bare, &Animation::page_fps);
  const double ours_cpu = median(ours, &Animation::cpu_ms_per_frame), bare_cpu = median(bare, &Animation::cpu_ms_per_frame);
  const double bytes = median(ours, &Animation::bytes_per_frame);
  const double copies = bytes / (static_cast<double>(kWidth) * kHeight * 4);

  std::printf("Off-screen (frames to a host over shared memory) vs a bare windowed WebKitGTK view on Xvfb\n\n");
  std::printf("CSS animation 1280x720: frames at the host %.1f/s (the page counted %.1f/s); bare view %.1f/s\n", host_fps,
              median(ours, &Animation::page_fps), bare_fps);
  std::printf("CPU per frame: %.2f ms ours, %.2f ms bare\n", ours_cpu, bare_cpu);
  std::printf("page's change to host: p50 %.2f ms, p99 %.2f ms over %zu changes\n", Percentile(page_latency, 0.5),
              Percentile(page_latency, 0.99), page_latency.size());
  std::printf("host's script to host: p50 %.2f ms, p99 %.2f ms over %zu changes\n", Percentile(latency, 0.5),
              Percentile(latency, 0.99), latency.size());
  std::printf("to the host a frame: %.0f bytes of a %d-byte frame (%.6f copies)\n\n", bytes, kWidth * kHeight * 4, copies);
  std::printf("@row off-screen CSS animation 1280x720 fps vs windowed|%.1f|%.1f\n", host_fps, bare_fps);
  std::printf("@row off-screen CPU per frame vs windowed (ms)|%.2f|%.2f\n", ours_cpu, bare_cpu);
  std::printf("@row off-screen page change to host p50 vs a 60 Hz frame (ms)|%.2f|%.2f\n", Percentile(page_latency, 0.5),
              1000.0 / 60);
  std::printf("@row off-screen page change to host p99 vs a 60 Hz frame (ms)|%.2f|%.2f\n", Percentile(page_latency, 0.99),
              1000.0 / 60);
  std::printf("@row off-screen host script to host p50 vs a 60 Hz frame (ms)|%.2f|%.2f\n", Percentile(latency, 0.5),
              1000.0 / 60);
  std::printf("@row off-screen pixel copies a frame to the host (goal 0)|%.4f|0\n", copies);
  return 0;
}
