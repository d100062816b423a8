/*
 * Serves pages held in memory to a browser under test. One thread accepts connections and gives
 * each its own worker, which reads the request header, records the hit, waits while the path is
 * held, then sends the page or a 404. The maps behind this are shared under `lock_`, and
 * `released_` wakes held workers on a release or at shutdown.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace harness {

HttpServer::HttpServer(const std::string& address) : address_(address) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Only a numeric IPv4 address passes; a host name throws.
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("http server: bad address");
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("http server: cannot listen");
  }
  // Port 0 made the kernel pick a free port, which is read back here for the URLs. The thread
  // starts last because it needs the listening socket.
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

HttpServer::~HttpServer() {
  {
    // Setting the flag under the lock keeps a worker from missing the wake-up between its check
    // and its sleep. The accepting thread is joined first, as it alone adds to `workers_`.
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = true;
  }
  released_.notify_all();
  thread_.join();
  for (auto& worker : workers_) worker.join();
  close(listen_fd_);
}

void HttpServer::Serve(const std::string& path, HttpResponse response) {
  std::lock_guard<std::mutex> lock(lock_);
  pages_[path] = std::move(response);
}

std::string HttpServer::Url(const std::string& path) const {
  return UrlOn(address_, path);
}

std::string HttpServer::UrlOn(const std::string& host, const std::string& path) const {
  return "http://" + host + ":" + std::to_string(port_) + path;
}

// Counted before the hold, so a test can wait for this to rise and know that a held request has
// arrived.
int HttpServer::hits(const std::string& path) {
  std::lock_guard<std::mutex> lock(lock_);
  return hits_[path];
}

void HttpServer::Hold(const std::string& path) {
  std::lock_guard<std::mutex> lock(lock_);
  held_.insert(path);
}

void HttpServer::Release(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    held_.erase(path);
  }
  released_.notify_all();
}

std::string HttpServer::last_request(const std::string& path) {
  std::lock_guard<std::mutex> lock(lock_);
  return last_requests_[path];
}

void HttpServer::Loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Browsers open connections ahead of need; an idle one must not hold up the others.
    workers_.emplace_back([this, fd] {
      Handle(fd);
      close(fd);
    });
  }
}

void HttpServer::Handle(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (stop_) return;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 50);
    if (ready == 0) continue;
    if (ready < 0) return;
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    request.append(buffer, n);
  }
  // "GET /a?x=1 HTTP/1.1" gives start 4, then "/a?x=1", then "/a". Pages, hits and holds are
  // therefore keyed without the query, which only last_request still shows.
  size_t start = request.find(' ') + 1;
  std::string path = request.substr(start, request.find(' ', start) - start);
  path = path.substr(0, path.find('?'));
  HttpResponse response;
  {
    std::unique_lock<std::mutex> lock(lock_);
    ++hits_[path];
    last_requests_[path] = request.substr(0, request.find("\r\n\r\n"));
    // The wait gives up the lock, so other requests go on. The page is looked up afterwards, so
    // one set during the hold is the one sent.
    released_.wait(lock, [&] { return stop_ || !held_.count(path); });
    auto it = pages_.find(path);
    if (it == pages_.end()) {
      response.status = 404;
      response.body = "<html><body>not found</body></html>";
    } else {
      response = it->second;
    }
  }
  // Each extra header must end with its own line break, since the one added last closes the header
  // block.
  std::string head = "HTTP/1.0 " + std::to_string(response.status) + (response.status == 200 ? " OK" : " Other") +
                     "\r\nContent-Type: " + response.content_type + "\r\nContent-Length: " +
                     std::to_string(response.body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n" +
                     response.extra_headers + "\r\n";
  std::string all = head + response.body;
  size_t done = 0;
  while (done < all.size()) {
    ssize_t n = send(fd, all.data() + done, all.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += n;
  }
}

}  // namespace harness
