// Which pages count as one site, and which live browser a new one joins.
#include <gtest/gtest.h>

#include "engine/process_site.h"

namespace {

TEST(ProcessSite, SiteOfAddresses) {
  struct Case {
    const char* url;
    const char* site;
  } cases[] = {
      {"http://www.example.com/a", "http://example.com"},
      {"http://example.com:8080/", "http://example.com"},  // ports do not split a site
      {"https://a.b.example.co.uk/x?y", "https://example.co.uk"},
      {"HTTP://WWW.Example.COM/", "http://example.com"},
      {"http://www.example.com./", "http://example.com"},
      {"https://example.com/", "https://example.com"},  // another scheme, another site
      {"http://127.0.0.1:4000/page.html", "http://127.0.0.1"},
      {"http://10.0.0.7/", "http://10.0.0.7"},
      {"http://[::1]:8080/", "http://::1"},
      {"http://localhost:4000/", "http://localhost"},
      {"http://co.uk/", "http://co.uk"},  // a bare public suffix stands for itself
      {"file:///tmp/a.html", "file://"},
      {"file:///home/b.html", "file://"},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"", ""},
      {"not a url", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::SiteOf(c.url), c.site) << c.url;
}

TEST(ProcessSite, RelatedBrowserIsTheOldestOfTheSameSite) {
  const std::vector<engine::ProcessCandidate> live = {
      {1, "http://localhost:4000/a.html"},
      {2, "http://www.example.com/"},
      {3, "http://shop.example.com/cart"},
      {4, "about:blank"},
      {5, ""},
      {6, "http://127.0.0.1:4000/"},
  };
  struct Case {
    const char* url;
    int related;
  } cases[] = {
      {"http://example.com/other", 2},
      {"http://news.example.com:81/", 2},
      {"https://example.com/", 0},
      {"http://localhost:5000/", 1},
      {"http://127.0.0.1:4000/b.html", 6},
      {"http://127.0.0.2:4000/", 0},
      {"http://example.org/", 0},
      {"about:blank", 0},  // blank pages join nobody, nor each other
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::RelatedBrowserFor(c.url, live), c.related) << c.url;
  EXPECT_EQ(engine::RelatedBrowserFor("http://example.com/", {}), 0);
}

}  // namespace
