// A tiny HTTP/1.0 server on 127.0.0.1 for the pages the end-to-end tests load.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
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
  HttpServer();
  ~HttpServer();

  void Serve(const std::string& path, HttpResponse response);
  // "http://127.0.0.1:<port><path>"
  std::string Url(const std::string& path) const;
  int hits(const std::string& path);
  // The head (request line and headers) of the last request for `path`, "" before any.
  std::string last_request(const std::string& path);

 private:
  void Loop();
  void Handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::map<std::string, HttpResponse> pages_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> last_requests_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace harness
