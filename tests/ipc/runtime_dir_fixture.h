// A private runtime folder per test, so that sockets of different tests never meet.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class RuntimeDir {
 public:
  explicit RuntimeDir(const std::string& socket_name = "zkcipc-test") {
    char templ[] = "/tmp/zkcipc-test-XXXXXX";
    path_ = mkdtemp(templ);
    chmod(path_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    socket_ = path_ + "/" + socket_name;
  }
  ~RuntimeDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& socket() const { return socket_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string socket_;
};
