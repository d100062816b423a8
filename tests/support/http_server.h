// A tiny HTTP/1.0 server on a loopback address (127.0.0.1 unless told) for the pages the tests load.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace harness {

struct HttpResponse {
  std::string content_type = "text/html";
  std::string body;
  std::string extra_headers;  // each line ending in "\r\n"
  int status = 200;
};

class HttpServer {
 public:
  // On a loopback address; others of 127.0.0.0/8 give pages of other sites.
  explicit HttpServer(const std::string& address = "127.0.0.1");
  ~HttpServer();

  void Serve(const std::string& path, HttpResponse response);
  // "http://127.0.0.1:<port><path>"
  std::string Url(const std::string& path) const;
  // The same server under another name of its address ("localhost"): a page of another site.
  std::string UrlOn(const std::string& host, const std::string& path) const;
  int hits(const std::string& path);
  // Requests for `path` are counted but not answered until Release (or the server's end): a
  // navigation then stays under way for as long as a test needs.
  void Hold(const std::string& path);
  void Release(const std::string& path);
  // The head (request line and headers) of the last request for `path`, "" before any.
  std::string last_request(const std::string& path);

 private:
  void Loop();
  void Handle(int fd);

  std::string address_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::map<std::string, HttpResponse> pages_;
  std::map<std::string, int> hits_;
  std::set<std::string> held_;
  std::condition_variable released_;
  std::map<std::string, std::string> last_requests_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace harness
