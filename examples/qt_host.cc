// A Qt host: a native QWidget whose X window holds the browser, which fills it and follows its
// size. Prints the same event lines as sdk_host. Needs the xcb platform (QT_QPA_PLATFORM=xcb).
//   qt_host [--url URL] [--size WxH] [--resize WxH]
#include <QApplication>
#include <QMetaObject>
#include <QWidget>

#include <cstdio>
#include <string>

#include "trell/host.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Hex(unsigned long value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "0x%lx", value);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  std::string url = "about:blank";
  int width = 640, height = 480, resize_width = 0, resize_height = 0;
  QStringList args = application.arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--url" && i + 1 < args.size()) url = args[++i].toStdString();
    else if (args[i] == "--size" && i + 1 < args.size()) std::sscanf(args[++i].toUtf8().data(), "%dx%d", &width, &height);
    else if (args[i] == "--resize" && i + 1 < args.size()) {
      std::sscanf(args[++i].toUtf8().data(), "%dx%d", &resize_width, &resize_height);
    } else {
      std::fprintf(stderr, "usage: qt_host [--url URL] [--size WxH] [--resize WxH]\n");
      return 2;
    }
  }

  QWidget window;
  window.setWindowTitle("trellhost Qt example");
  window.resize(width, height);
  // The browser draws into this window; Qt must not paint a background over it.
  window.setAttribute(Qt::WA_NativeWindow);
  window.setAttribute(Qt::WA_OpaquePaintEvent);
  window.setAttribute(Qt::WA_NoSystemBackground);
  window.show();
  WId xid = window.winId();
  Say("host-window " + Hex(xid));

  bool resized = false;
  trell::Host host({.launch = true});
  // The SDK calls back on its connection's thread; queued calls carry the work to Qt's thread.
  host.OnBrowserCreated([&](const trell::BrowserCreated& e) {
    uint32_t browser_window = e.browser_window;
    QMetaObject::invokeMethod(&window, [browser_window] { Say("browser-created " + Hex(browser_window)); },
                              Qt::QueuedConnection);
  });
  host.OnLoadEvent([&](const trell::LoadEvent& e) {
    if (!e.finished()) return;
    std::string loaded = e.url;
    QMetaObject::invokeMethod(
        &window,
        [&, loaded] {
          Say("load-finished " + loaded);
          if (resize_width > 0 && !resized) {
            resized = true;
            window.resize(resize_width, resize_height);
            Say("resized " + std::to_string(resize_width) + " " + std::to_string(resize_height));
          }
        },
        Qt::QueuedConnection);
  });
  host.OnTitleChanged([&](const trell::TitleChanged& e) {
    std::string title = e.title;
    QMetaObject::invokeMethod(&window, [title] { Say("title " + title); }, Qt::QueuedConnection);
  });
  host.OnDisconnected([&] { QMetaObject::invokeMethod(&application, &QApplication::quit, Qt::QueuedConnection); });
  if (host.Connect() != trell::ConnectStatus::kConnected) {
    std::fprintf(stderr, "qt_host: %s\n", host.error().c_str());
    return 1;
  }
  host.CreateBrowser({.window_id = 1, .parent_window = static_cast<uint32_t>(xid), .rect = {0, 0, width, height},
                      .url = url});
  int code = application.exec();
  host.Disconnect();
  return code;
}
