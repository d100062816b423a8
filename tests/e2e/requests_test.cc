// What a page may do beyond showing itself: save files, open other protocols, ask where the user
// is, take drops and clicks that ask for new tabs, store data, and meet a server certificate
// nobody vouches for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "browser_fixture.h"

namespace harness {
namespace {

// The page hands what it wants the host to see back as page calls: (kind, text).
constexpr char kReportScript[] =
    "function report(kind, text) { zkcweb(kind, '', String(text)); }\n"
    "window.alert = function(text) { report('alert', text); };\n"
    "function run(code) { (new Function(code))(); }\n";

std::string ReportPage(const std::string& title, const std::string& body = "", const std::string& script = "") {
  return "<html><head><title>" + title + "</title><script>\n" + kReportScript + script +
         "</script></head><body style='margin:0'>" + body + "</body></html>";
}

// A fake desktop URL opener that notes each address it is given.
ProgramOptions WithUrlOpener(const TestDir& dir) {
  std::string bin = dir.path() + "/fake-desktop";
  mkdir(bin.c_str(), 0700);
  std::ofstream script(bin + "/xdg-open");
  script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << dir.path() << "/opened.txt'\n";
  script.close();
  chmod((bin + "/xdg-open").c_str(), 0700);
  ProgramOptions options;
  const char* path = std::getenv("PATH");
  options.extra_env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
  return options;
}

std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// Runs a command to its end; its standard output.
std::string RunCommand(const TestDir& dir, const std::vector<std::string>& argv, const std::string& name) {
  Process process(argv, {}, dir.path(), dir.path() + "/" + name);
  EXPECT_EQ(process.WaitExit(), 0) << argv[0] << " " << argv[1] << ": " << process.Stderr();
  return process.Stdout();
}

// "notBefore=Dec 16 16:55:00 2026 GMT" as the error page writes it: "December 16, 2026 16:55:00".
std::string PageTime(const std::string& openssl_line) {
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  std::istringstream words(openssl_line.substr(openssl_line.find('=') + 1));
  std::string month, time;
  int day = 0, year = 0;
  words >> month >> day >> time >> year;
  for (int m = 0; m < 12; ++m) {
    if (std::string(kMonths[m]).substr(0, 3) == month) month = kMonths[m];
  }
  return month + " " + std::to_string(day) + ", " + std::to_string(year) + " " + time;
}

class RequestsTest : public BrowserFixture {
 protected:
  RequestsTest() : BrowserFixture(WithUrlOpener) {}

  // Runs `script` in the page of window 1 (the host's function names are short).
  void RunScript(const std::string& script) { CallPageFunction(1, "run", script, 0); }

  std::optional<Frame> WaitReport(const std::string& kind, std::function<bool(const std::string&)> accept = nullptr,
                                  Clock::duration timeout = kDeadline) {
    return host_->WaitFrame(
        [&](const FrameReader& f) {
          return f.type() == hostframe::kPageCall && f.GetText(Field::kArg0) == kind &&
                 (!accept || accept(f.GetText(Field::kArg2)));
        },
        timeout);
  }

  // A round trip through the page: everything the page did before has reached the host.
  void Settle(const std::string& marker) {
    RunScript("report('marker', '" + marker + "');");
    ASSERT_TRUE(WaitReport("marker", [&](const std::string& text) { return text == marker; })) << [&] {
      std::string seen;
      for (const auto& frame : host_->history()) {
        FrameReader f(frame);
        seen += std::to_string(f.type()) + " ";
        if (f.type() == hostframe::kLoadEvent) seen += f.GetText(Field::kUrl) + " " + std::to_string(f.GetI32(Field::kErrorCode)) + "; ";
      }
      return seen + program_.process().Stderr();
    }();
  }

  int Reports(const std::string& kind) {
    int n = 0;
    for (const auto& frame : host_->history()) {
      FrameReader f(frame);
      n += f.type() == hostframe::kPageCall && f.GetText(Field::kArg0) == kind ? 1 : 0;
    }
    return n;
  }

  std::optional<Window> WaitShownTopLevel(const std::string& title) {
    std::optional<Window> found;
    WaitUntil([&] {
      for (Window w : x_.Children(DefaultRootWindow(x_.display()))) {
        if (x_.IsShown(w) && x_.TitleOf(w) == title) found = w;
      }
      return found.has_value();
    });
    return found;
  }

  std::string Documents() { return dir_.home() + "/Documents/"; }

  Window window_ = 0;
};

TEST_F(RequestsTest, DownloadsAskWhereToSaveThenLandWholeInTheDocumentsFolder) {
  std::string payload;
  for (uint32_t i = 0; i < 300000; ++i) payload += static_cast<char>((i * 7919u) % 251u);
  http_.Serve("/data.bin", {"application/x-trell-data", payload});
  http_.Serve("/report.txt", {"text/plain", "a report\n"});
  http_.Serve("/climb", {"application/octet-stream", "climbed", "Content-Disposition: attachment; filename=\"../../x.txt\"\r\n"});
  http_.Serve("/rooted", {"application/octet-stream", "rooted", "Content-Disposition: attachment; filename=\"/etc/y.txt\"\r\n"});
  window_ = OpenPage(1, "/page.html", ReportPage("Downloads", "<a id=link download='report.txt' href='/report.txt'>r</a>"));

  struct Case {
    const char* what;
    std::string script;
    bool confirm;
    std::string saved;  // name in the documents folder
    std::string content;
  };
  const Case cases[] = {
      {"a response the view cannot show", "location.href = '/data.bin';", true, "data.bin", payload},
      {"a download link", "document.getElementById('link').click();", true, "report.txt", "a report\n"},
      {"a name that climbs out of the folder", "location.href = '/climb';", true, "x.txt", "climbed"},
      {"an absolute name", "location.href = '/rooted';", true, "y.txt", "rooted"},
      {"cancelled", "location.href = '/data.bin?again';", false, "data.bin?again", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int alerts = Reports("alert");
    RunScript(c.script);
    std::optional<Window> dialog = WaitShownTopLevel("Save File");
    ASSERT_TRUE(dialog) << program_.process().Stderr();
    x_.PressKey(c.confirm ? "Return" : "Escape");
    EXPECT_TRUE(WaitUntil([&] { return !x_.IsShown(*dialog); }));
    std::string path = Documents() + c.saved;
    if (!c.confirm) {
      Settle(c.what);
      EXPECT_EQ(Reports("alert"), alerts) << "no alert for a cancelled download";
      EXPECT_FALSE(FileExists(path));
      continue;
    }
    std::string alert = "File \"" + path + "\" downloaded successfully.";
    EXPECT_TRUE(WaitReport("alert", [&](const std::string& text) { return text == alert; })) << alert;
    EXPECT_EQ(ReadFile(path), c.content);
  }
  EXPECT_FALSE(FileExists(dir_.home() + "/x.txt"));
  EXPECT_FALSE(FileExists("/etc/y.txt"));
  // The page stayed where it was throughout.
  EXPECT_TRUE(WaitTitle(*host_, 1, "Downloads"));
}

TEST_F(RequestsTest, ADownloadWaitingForItsPlaceEndsWithItsBrowser) {
  http_.Serve("/data.bin", {"application/x-trell-data", std::string(4096, 'x')});
  window_ = OpenPage(1, "/page.html", ReportPage("Downloads"));
  OpenPage(2, "/other.html", ReportPage("Keeps the program running"));
  RunScript("location.href = '/data.bin';");
  std::optional<Window> dialog = WaitShownTopLevel("Save File");
  ASSERT_TRUE(dialog) << program_.process().Stderr();
  FrameWriter close(hostframe::kCloseBrowser);
  close.Set(Field::kWindowId, 1);
  ASSERT_TRUE(host_->Send(close));
  EXPECT_TRUE(WaitUntil([&] { return !x_.Exists(*dialog); })) << "the dialog goes with its browser";
  EXPECT_FALSE(FileExists(Documents() + "data.bin"));
  EXPECT_TRUE(program_.process().Running());
}

TEST_F(RequestsTest, SpotifyAddressesGoToTheDesktopOnlyWhenAPersonOrTheHostAsks) {
  window_ = OpenPage(1, "/page.html", ReportPage("Schemes"));
  const std::string opened = dir_.path() + "/opened.txt";
  auto fails = [&](const std::string& url) {
    return host_->WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kLoadEvent && f.GetU32(Field::kWindowId) == 1 && f.GetU32(Field::kLoadPhase) == 1 &&
             f.GetI32(Field::kErrorCode) == -302 && f.GetText(Field::kUrl) == url;
    });
  };
  auto host_loads = [&](const std::string& url) {
    FrameWriter load(hostframe::kLoadUrl);
    load.Set(Field::kWindowId, 1).SetText(Field::kUrl, url);
    ASSERT_TRUE(host_->Send(load));
  };

  // A page's own navigation, with nobody's gesture behind it, opens nothing.
  RunScript("location.href = 'spotify:track:script';");
  ASSERT_TRUE(fails("spotify:track:script"));
  // Nor does an address with more than letters, digits and :_-./ in it, whoever asks.
  host_loads("spotify:track:42;touch%20x");
  ASSERT_TRUE(fails("spotify:track:42;touch%20x"));
  // The host's own load goes; only it was ever handed over.
  host_loads("spotify:track:host");
  ASSERT_TRUE(fails("spotify:track:host"));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(opened) == "spotify:track:host\n"; })) << ReadFile(opened);
  Settle("after spotify");  // the page is still there: no error page came in its place

  // One a second at most, however fast they are asked for.
  constexpr int kLoads = 5;
  auto first = Clock::now();
  for (int i = 0; i < kLoads; ++i) {
    std::string url = "spotify:track:fast" + std::to_string(i);
    host_loads(url);
    ASSERT_TRUE(fails(url));
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - first).count();
  // Asked for again until one gets through: by then whatever went before has been handed over.
  int attempts = 0, failed = 0;
  auto take_failures = [&] {
    host_->Pump(10ms);
    while (host_->WaitFrame(
        [&](const FrameReader& f) {
          return f.type() == hostframe::kLoadEvent && f.GetI32(Field::kErrorCode) == -302 &&
                 f.GetText(Field::kUrl) == "spotify:track:last";
        },
        0ms)) {
      ++failed;
    }
  };
  ASSERT_TRUE(WaitUntil([&] {
    if (ReadFile(opened).find("spotify:track:last\n") != std::string::npos) return true;
    take_failures();
    if (failed == attempts) {
      host_loads("spotify:track:last");
      ++attempts;
    }
    return false;
  })) << ReadFile(opened);
  // Every attempt over before the page moves on, so that none cuts the next load short.
  ASSERT_TRUE(WaitUntil([&] {
    take_failures();
    return failed == attempts;
  }));
  size_t fast = 0;
  for (size_t at = 0; (at = ReadFile(opened).find("spotify:track:fast", at)) != std::string::npos; ++at) ++fast;
  EXPECT_LE(fast, static_cast<size_t>(1 + seconds)) << kLoads << " loads in " << seconds << " s";

  RunScript("location.href = 'trellunknown:thing';");
  ASSERT_TRUE(WaitLoad(*host_, 1, 1, -302));
  EXPECT_TRUE(WaitTitle(*host_, 1, "Page failed to load"));
  EXPECT_EQ(ReadFile(opened).find("trellunknown"), std::string::npos) << "only spotify: leaves";
  EXPECT_EQ(ReadFile(opened).find("script"), std::string::npos) << ReadFile(opened);
  EXPECT_EQ(ReadFile(opened).find("touch"), std::string::npos) << ReadFile(opened);
}

// Frames that navigate all the time take nothing from what the host asked of the main frame.
TEST_F(RequestsTest, TheHostsSpotifyLoadGoesWhileFramesKeepNavigating) {
  http_.Serve("/frame.html", {"text/html", "<html><body>frame</body></html>"});
  // A bounded run of navigations, so that a loaded machine still gets through them.
  window_ = OpenPage(1, "/page.html",
                     ReportPage("Busy", "<iframe id=a></iframe><iframe id=b></iframe><iframe id=c></iframe>",
                                "function churn(ticks) { var n = 0; var timer = setInterval(function() {"
                                " if (n == 0) report('churning', ''); if (++n > ticks) { clearInterval(timer); return; }"
                                " ['a', 'b', 'c'].forEach(function(id) {"
                                " document.getElementById(id).src = '/frame.html?' + n + id; }); }, 5); }"));
  RunScript("churn(400);");
  ASSERT_TRUE(WaitReport("churning"));
  const std::string opened = dir_.path() + "/opened.txt";
  FrameWriter load(hostframe::kLoadUrl);
  load.Set(Field::kWindowId, 1).SetText(Field::kUrl, "spotify:track:busy");
  ASSERT_TRUE(host_->Send(load));
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(opened) == "spotify:track:busy\n"; }))
      << ReadFile(opened) << program_.process().Stderr();
}

TEST_F(RequestsTest, GeolocationIsAllowed) {
  window_ = OpenPage(1, "/page.html", ReportPage("Geolocation"));
  Settle("start");
  RunScript("navigator.geolocation.getCurrentPosition(function() { report('geo', 'position'); },"
            " function(e) { report('geo', e.code); }, {timeout: 3000});");
  auto answer = WaitReport("geo");
  ASSERT_TRUE(answer) << program_.process().Stderr();
  // 1 is PERMISSION_DENIED; without a location service here the request may still fail otherwise.
  EXPECT_NE(FrameReader(*answer).GetText(Field::kArg2), "1");
}

TEST_F(RequestsTest, NewTabClicksOpenNothingAndDropsAreRefused) {
  http_.Serve("/other.html", {"text/html", ReportPage("Other")});
  window_ = x_.CreateWindow("host", 40, 40, 400, 300);
  Frame created = CreateBrowser(*host_, 1, window_, http_.Url("/page.html"));
  http_.Serve("/page.html", {"text/html", ReportPage("Links", "<a href='/other.html' style='font-size:60px'>go</a>")});
  ASSERT_FALSE(created.empty());
  ASSERT_TRUE(WaitTitle(*host_, 1, "Links"));
  int x = 0, y = 0;
  x_.ToRoot(window_, 20, 30, &x, &y);
  x_.Click(x, y, 2);  // middle
  x_.Click(x, y, 1, /*control=*/true);
  Settle("after the clicks");
  EXPECT_EQ(http_.hits("/other.html"), 0);
  x_.Click(x, y, 1);  // a plain click on the same spot does follow the link
  EXPECT_TRUE(WaitTitle(*host_, 1, "Other"));

  // A file dragged from elsewhere: the browser turns it down, and a source that drops anyway
  // does not take the page to the file.
  Window browser_window = FrameReader(created).GetU32(Field::kBrowserWindow);
  EXPECT_EQ(x_.DragAndDrop(browser_window, x, y, "file:///etc/hostname"), 0);
  Settle("after the drop");
  for (const auto& frame : host_->history()) {
    FrameReader f(frame);
    if (f.type() == hostframe::kLoadEvent) {
      EXPECT_EQ(f.GetText(Field::kUrl).find("file:"), std::string::npos);
    }
  }
}

TEST_F(RequestsTest, EachOriginMayStoreItsShareAndNoMore) {
  // Stores `mib` MiB in IndexedDB in one record; reports "stored" or the error's name.
  const char kStore[] =
      "function store(mib) {\n"
      "  var open = indexedDB.open('quota' + mib);\n"
      "  open.onupgradeneeded = function() { open.result.createObjectStore('s'); };\n"
      "  open.onerror = function() { report('quota' + mib, open.error.name); };\n"
      "  open.onsuccess = function() {\n"
      "    var bytes = new Uint8Array(mib * 1048576);\n"
      "    for (var i = 0; i < bytes.length; i += 4096) bytes[i] = i % 251;\n"
      "    var t = open.result.transaction('s', 'readwrite');\n"
      "    t.objectStore('s').put(bytes.buffer, 'k');\n"
      "    t.oncomplete = function() { report('quota' + mib, 'stored'); };\n"
      "    t.onabort = function() { report('quota' + mib, t.error ? t.error.name : 'aborted'); };\n"
      "  };\n"
      "}\n";
  window_ = OpenPage(1, "/page.html", ReportPage("Storage", "", kStore));
  struct Case {
    int mib;
    const char* outcome;
  };
  for (const Case& c : {Case{12, "stored"}, Case{30, "QuotaExceededError"}}) {
    SCOPED_TRACE(std::to_string(c.mib) + " MiB");
    CallPageFunction(1, "store", std::to_string(c.mib), 0);
    auto answer = WaitReport("quota" + std::to_string(c.mib));
    ASSERT_TRUE(answer);
    EXPECT_EQ(FrameReader(*answer).GetText(Field::kArg2), c.outcome);
  }
}

TEST_F(RequestsTest, AnUntrustedCertificateShowsTheErrorPageWithTheCertificate) {
  const std::string key = dir_.path() + "/key.pem", cert = dir_.path() + "/cert.pem";
  RunCommand(dir_,
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=trell-test.invalid/O=Trell Tests", "-set_serial",
       "0x0102abcdef"},
      "req");
  RunCommand(dir_, {"/usr/bin/openssl", "x509", "-in", cert, "-outform", "der", "-out", dir_.path() + "/cert.der"}, "der");
  std::string dates = RunCommand(dir_, {"/usr/bin/openssl", "x509", "-in", cert, "-noout", "-startdate", "-enddate"}, "dates");
  std::string start = dates.substr(0, dates.find('\n')), end = dates.substr(dates.find('\n') + 1);
  end = end.substr(0, end.find('\n'));

  // A TLS server that serves every connection on its own: the engine may open a connection it
  // never uses, and a server that takes one connection at a time (openssl s_server) then never
  // answers the one that is used. It says its port once it listens.
  static const char kTlsServer[] =
      "import socket, ssl, sys, threading\n"
      "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
      "context.load_cert_chain(sys.argv[1], sys.argv[2])\n"
      "listener = socket.create_server(('127.0.0.1', 0))\n"
      "print(listener.getsockname()[1], flush=True)\n"
      "def serve(connection):\n"
      "    try:\n"
      "        with context.wrap_socket(connection, server_side=True) as tls:\n"
      "            tls.recv(65536)\n"
      "            tls.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\ntrusted')\n"
      "    except (OSError, ssl.SSLError):\n"
      "        pass\n"
      "while True:\n"
      "    connection, _ = listener.accept()\n"
      "    threading.Thread(target=serve, args=(connection,), daemon=True).start()\n";
  Process server({"/usr/bin/python3", "-c", kTlsServer, cert, key}, {}, dir_.path(), dir_.path() + "/tls_server");
  ASSERT_TRUE(WaitUntil([&] { return server.Stdout().find('\n') != std::string::npos || !server.Running(); }));
  const int port = std::atoi(server.Stdout().c_str());
  ASSERT_GT(port, 0) << "no TLS server";

  window_ = OpenPage(1, "/page.html", ReportPage("Start"));
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  FrameWriter load(hostframe::kLoadUrl);
  load.Set(Field::kWindowId, 1).SetText(Field::kUrl, url);
  ASSERT_TRUE(host_->Send(load));
  // Unknown issuer and a name that is not the host's: the name wins.
  auto failed = WaitLoad(*host_, 1, 1, -200);
  ASSERT_TRUE(failed) << program_.process().Stderr();
  EXPECT_EQ(FrameReader(*failed).GetText(Field::kUrl), url);
  ASSERT_TRUE(WaitTitle(*host_, 1, "Page failed to load"));

  const std::string expected[] = {"trell-test.invalid", "trell-test.invalid", Base64("\x01\x02\xab\xcd\xef"),
                                  PageTime(start), PageTime(end), Base64(ReadFile(dir_.path() + "/cert.der"))};
  for (int row = 0; row < 6; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    std::string cell = "document.querySelectorAll('td')[" + std::to_string(row * 2 + 1) + "].textContent";
    CallPageFunction(1, "eval", "zkcweb('cell" + std::to_string(row) + "', '', " + cell + ")", 0);
    auto answer = WaitReport("cell" + std::to_string(row));
    ASSERT_TRUE(answer);
    EXPECT_EQ(FrameReader(*answer).GetText(Field::kArg2), expected[row]);
  }
  CallPageFunction(1, "eval", "zkcweb('links', '', String(document.links.length))", 0);
  auto links = WaitReport("links");
  ASSERT_TRUE(links);
  EXPECT_EQ(FrameReader(*links).GetText(Field::kArg2), "1") << "the failed address, and no way to proceed";
}

}  // namespace
}  // namespace harness
