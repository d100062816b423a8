// The user's files are for file: pages and for the host, never for web pages: the relaxed policy
// between web origins must not reach local files.
#include <gtest/gtest.h>

#include <fstream>

#include "browser_fixture.h"

namespace harness {
namespace {

class LocalFilesTest : public BrowserFixture {
 protected:
  // The page's report of one probe: arg1 is the probe, arg2 what it read.
  std::string Probe(const std::string& what) {
    auto call = host_->WaitFrame([&](const FrameReader& f) {
      return f.type() == hostframe::kPageCall && f.GetText(Field::kArg0) == "probe" && f.GetText(Field::kArg1) == what;
    });
    return call ? FrameReader(*call).GetText(Field::kArg2) : "(no report)";
  }
};

TEST_F(LocalFilesTest, WebPagesReadNoLocalFileWhileWebOriginsStayOpenToEachOther) {
  const std::string secret = dir_.path() + "/secret.txt";
  std::ofstream(secret) << "SECRET";
  const std::string file_url = "file://" + secret;
  http_.Serve("/other-site.txt", {"text/plain", "other site ok"});
  http_.Serve("/probe.html",
              {"text/html",
               "<html><body><script>\n"
               "var secret = '" + file_url + "';\n"
               "function report(what, text) { zkcweb('probe', what, String(text).slice(0, 60), ''); }\n"
               "fetch(secret).then(r => r.text()).then(t => report('fetch', t), e => report('fetch', 'refused'));\n"
               "try { var x = new XMLHttpRequest(); x.open('GET', secret, false); x.send(); report('xhr', x.responseText); }"
               " catch (e) { report('xhr', 'refused'); }\n"
               "var f = document.createElement('iframe');\n"
               "f.onload = function() { var t; try { t = f.contentDocument.documentElement.textContent; }"
               " catch (e) { t = 'refused'; } report('frame', t); };\n"
               "f.src = secret; document.body.appendChild(f);\n"
               "fetch('" + http_.UrlOn("localhost", "/other-site.txt") + "').then(r => r.text())"
               ".then(t => report('other site', t), e => report('other site', 'refused: ' + e));\n"
               "</script></body></html>"});
  Window window = x_.CreateWindow("probe", 0, 0, 300, 200);
  ASSERT_FALSE(CreateBrowser(*host_, 1, window, http_.Url("/probe.html")).empty());
  for (const char* what : {"fetch", "xhr"}) {
    std::string read = Probe(what);
    EXPECT_NE(read, "(no report)") << what;
    EXPECT_EQ(read.find("SECRET"), std::string::npos) << what << " read a local file from a web page";
  }
  EXPECT_EQ(Probe("other site"), "other site ok") << "reads between web origins stay open";

  // Nor may the page take itself there; its own timer then still runs in it.
  CallPageFunction(1, "eval", "location.href = '" + file_url + "'; setTimeout(() => document.title = 'stayed', 1000)", 1);
  EXPECT_TRUE(WaitTitle(*host_, 1, "stayed"));
  // A refused frame never fires its load event: what it holds is asked for by now.
  CallPageFunction(1, "eval", "report('frame', f.contentDocument ? f.contentDocument.documentElement.textContent : '')", 1);
  EXPECT_EQ(Probe("frame").find("SECRET"), std::string::npos) << "a frame of the page shows a local file";
  for (const auto& frame : host_->history()) {
    FrameReader f(frame);
    if (f.type() == hostframe::kPageCall) {
      EXPECT_EQ(f.GetText(Field::kArg2).find("SECRET"), std::string::npos) << f.GetText(Field::kArg1);
    }
  }

  // The host itself may show a local page, and that page may read its neighbours.
  const std::string page = dir_.path() + "/local.html";
  std::ofstream(page) << "<html><body><script>fetch('secret.txt').then(r => r.text())"
                         ".then(t => document.title = 'local read ' + t, e => document.title = 'local refused');"
                         "</script></body></html>";
  FrameWriter load(hostframe::kLoadUrl);
  load.Set(Field::kWindowId, 1).SetText(Field::kUrl, "file://" + page);
  ASSERT_TRUE(host_->Send(load));
  EXPECT_TRUE(WaitTitle(*host_, 1, "local read SECRET")) << program_.process().Stderr();
  for (const auto& frame : host_->history()) {
    FrameReader f(frame);
    if (f.type() == hostframe::kAddressChanged) {
      EXPECT_NE(f.GetText(Field::kUrl), file_url) << "the page went there";
    }
  }
}

}  // namespace
}  // namespace harness
