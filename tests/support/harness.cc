/*
 * Drives the real program from outside through private folders, an X display and a Unix socket. A
 * TestDir supplies the folders, Program starts the binary in them through Process, and a
 * HostConnection then talks to the socket in the runtime folder. Waits on the program poll against
 * a deadline, so silence gives false or nullopt instead of a hung test. Program holds a reference
 * to its TestDir, so the folder has to outlive it.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace harness {

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// one that turns true during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& condition, Clock::duration timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string ProgramDirectory() {
  const char* dir = std::getenv("TRELL_E2E_BIN_DIR");
  return dir && *dir ? dir : TRELL_TEST_BIN_DIR;
}
std::string ProgramPath() { return ProgramDirectory() + "/TrellExternal"; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat does not follow links, so a dangling link or a socket counts as existing too.
bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A missing folder gives an empty list. Errors end the walk without throwing, because a running
// program may remove entries meanwhile. The order is whatever the file system yields.
std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_directory(ec)) out.push_back(fs::relative(it->path(), dir, ec).string());
  }
  return out;
}

TestDir::TestDir() {
  char templ[] = "/tmp/trell-test-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  mkdir(runtime().c_str(), 0700);
  mkdir(home().c_str(), 0700);
  mkdir(work().c_str(), 0700);
}

TestDir::~TestDir() {
  if (std::getenv("TRELL_KEEP_TEST_DIRS")) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Lays `env` over the inherited environment. A key in `env` drops the inherited entry first, and
// the value "\x01unset" then adds nothing back, so XDG_CACHE_HOME given that way is absent in the
// child.
Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& cwd, const std::string& output_prefix)
    : out_path_(output_prefix + ".stdout"), err_path_(output_prefix + ".stderr") {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (!env.count(key)) env_strings.push_back(entry);
  }
  for (const auto& [key, value] : env) {
    if (value != "\x01unset") env_strings.push_back(key + "=" + value);
  }
  // These pointers lead into `argv` and `env_strings`, so neither may change from here until
  // execve. They are built before the fork because the child of a threaded process should not
  // allocate memory.
  std::vector<char*> c_argv, c_env;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  for (const auto& e : env_strings) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // 126 tells a failed chdir and 127 a failed exec. _exit matters here: a plain exit would run
    // the at-exit hooks copied from the parent, and the one in SharedXServer would end the
    // parent's X server.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(c_argv[0], c_argv.data(), c_env.data());
    _exit(127);
  }
  // Parent and child both set the group, since either may run first. The group thus exists before
  // the destructor can signal it.
  if (pid_ > 0) setpgid(pid_, pid_);
}

Process::~Process() {
  if (pid_ <= 0) return;
  // The whole group goes: the program and every helper process it started.
  kill(-pid_, SIGKILL);
  // The group was signalled even if its leader is already reaped, as helpers can outlive it. The
  // blocking reap leaves no zombie behind.
  if (!exited_) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
}

// Collects the status at most once. After that the pid may be given to another process, so
// `exited_` guards both waitpid and the later signals to that pid. With WNOHANG a running child
// returns 0 and changes nothing.
void Process::Reap(bool block) {
  if (exited_ || pid_ <= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exited_ = true;
    if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
  }
}

std::optional<int> Process::WaitExit(Clock::duration timeout) {
  WaitUntil(
      [this] {
        Reap(false);
        return exited_;
      },
      timeout);
  if (!exited_ || term_signal_) return std::nullopt;
  return exit_code_;
}

bool Process::Running() {
  Reap(false);
  return !exited_;
}

// Reaches only the started process, not its group.
void Process::Signal(int signal_number) {
  if (!exited_) kill(pid_, signal_number);
}

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

XServer::XServer() {
  char templ[] = "/tmp/trell-xvfb-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Xvfb picks a free display itself and writes its number once it accepts clients.
  process_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten",
                                            "tcp", "-screen", "0", "1280x800x24", "-noreset"},
                   std::map<std::string, std::string>{}, dir_, dir_ + "/xvfb");
  // With our copy of the write end closed, read reports end of file as soon as Xvfb dies, so a
  // failed start is noticed before the deadline.
  close(fds[1]);
  std::string number;
  auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    // Digits are gathered up to the newline: "1", "0", "3", newline gives display ":103". An empty
    // number means that Xvfb ended early or the deadline passed.
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start: " + process_->Stderr());
  display_ = ":" + number;
}

XServer::~XServer() {
  // Ended by hand, because the member would otherwise be destroyed only after this body had
  // removed the folder holding its output files.
  process_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

XServer& SharedXServer() {
  static XServer* server = new XServer();  // ended by the at-exit hook below
  static bool registered = [] {
    std::atexit([] { delete server; });
    return true;
  }();
  (void)registered;
  return *server;
}

namespace {

// Returns a listening descriptor or -1. It is non-blocking so that Accepted can ask without
// waiting. The path must fit in sun_path, as no length is checked here.
int ListenUnix(const std::string& path, bool abstract) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len;
  if (abstract) {
    addr.sun_path[0] = '\0';
    std::memcpy(addr.sun_path + 1, path.c_str(), path.size());
    // An abstract name has no terminator; the address length ends it. Passing the full struct size
    // would make the trailing zeros part of the name, and no X client would find it.
    len = offsetof(sockaddr_un, sun_path) + 1 + path.size();
  } else {
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    len = sizeof(addr);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Accepted(int fd) {
  if (fd < 0) return false;
  int client = accept(fd, nullptr, nullptr);
  if (client < 0) return false;
  close(client);
  return true;
}

}  // namespace

// An X client may try the abstract socket or the one in the file system, so both are needed for
// the same number. A number with a socket or lock file belongs to another server and is passed
// over; if the second socket fails, the first is given back.
TrapDisplay::TrapDisplay() {
  mkdir("/tmp/.X11-unix", 01777);
  for (int n = 900; n < 1000; ++n) {
    std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    if (FileExists(path) || FileExists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    int abstract_fd = ListenUnix(path, true);
    if (abstract_fd < 0) continue;
    int path_fd = ListenUnix(path, false);
    if (path_fd < 0) {
      close(abstract_fd);
      continue;
    }
    number_ = n;
    abstract_fd_ = abstract_fd;
    path_fd_ = path_fd;
    return;
  }
  throw std::runtime_error("no free display number for the trap");
}

TrapDisplay::~TrapDisplay() {
  if (abstract_fd_ >= 0) close(abstract_fd_);
  if (path_fd_ >= 0) close(path_fd_);
  // Closing a socket leaves its file behind, while the abstract name goes by itself.
  if (number_ >= 0) unlink(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str());
}

bool TrapDisplay::Connected() {
  // Both are asked before combining, so a client on one does not leave the other unchecked. Each
  // call takes at most one client from each, and a later call reports only further ones.
  bool a = Accepted(abstract_fd_);
  bool b = Accepted(path_fd_);
  return a || b;
}

std::string SocketPathIn(const TestDir& dir) {
  return dir.runtime() + "/" + hostframe::kPipeName;
}

// copy_file does not overwrite, so a second call for the same folder keeps the first copy.
std::string CopyProgram(const TestDir& dir) {
  std::string bin = dir.path() + "/bin";
  std::error_code ec;
  fs::create_directories(bin + "/webext", ec);
  fs::copy_file(ProgramDirectory() + "/TrellExternal", bin + "/TrellExternal", ec);
  fs::copy_file(ProgramDirectory() + "/libzkcipc.so", bin + "/libzkcipc.so", ec);
  fs::copy_file(ProgramDirectory() + "/webext/libtrellexternal-webext.so", bin + "/webext/libtrellexternal-webext.so",
                ec);
  return bin;
}

Program::Program(const TestDir& dir, ProgramOptions options) : dir_(dir) {
  bin_dir_ = options.private_copy ? CopyProgram(dir) : ProgramDirectory();
  std::map<std::string, std::string> env = {
      {"XDG_RUNTIME_DIR", dir.runtime()},
      {"HOME", dir.home()},
      {"XDG_CACHE_HOME", "\x01unset"},
      {"XDG_DATA_HOME", "\x01unset"},
      {"XDG_CONFIG_HOME", "\x01unset"},
      {"DISPLAY", options.display.empty() ? SharedXServer().display() : options.display},
      {"ZKCIPC_TRACE", "1"},
      {"TRELL_TRACE_PAGE_MESSAGES", "1"},
      {"TRELL_TRACE_CONTEXT_MENU", "1"},
      {"TRELL_TRACE_WEB_PROCESSES", "1"},
  };
  // Applied last so that a test can override the defaults above, as Quiet() does with
  // ZKCIPC_TRACE.
  for (const auto& [k, v] : options.extra_env) env[k] = v;
  // A wrapper becomes argv[0], and execve does not search PATH, so it must be given as a path. The
  // process id is then the wrapper's unless it execs the program.
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(bin_dir_ + "/TrellExternal");
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  if (const char* extra = std::getenv("TRELL_E2E_PROGRAM_ARGS"); extra && options.environment_args) {
    std::istringstream words(extra);
    for (std::string word; words >> word;) argv.push_back(word);
  }
  process_.emplace(argv, env, dir.work(), dir.path() + "/program");
}

Program::~Program() {
  const char* orderly = std::getenv("TRELL_E2E_ORDERLY_EXIT");
  if (!orderly || !*orderly || !process_->Running()) return;
  process_->Signal(SIGTERM);
  process_->WaitExit();
}

std::string Program::SocketPath() const { return SocketPathIn(dir_); }

bool Program::WaitListening() {
  return WaitUntil([this] {
    if (!process_->Running()) return false;
    // Each try is a real connection that closes at once, so the program sees a brief host before
    // the test's own.
    HostConnection probe(SocketPath());
    return probe.connected();
  });
}

HostConnection::HostConnection(const std::string& socket_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  // A failed connect leaves `fd_` at -1; the caller retries with a new object.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

HostConnection::~HostConnection() { Close(); }

void HostConnection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool HostConnection::SendBytes(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // One send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into a false
    // result instead of a SIGPIPE that ends the test binary.
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

void HostConnection::Pump(Clock::duration timeout) {
  if (fd_ < 0 || closed_) return;
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  pollfd p{fd_, POLLIN, 0};
  while (poll(&p, 1, ms) > 0) {
    uint8_t buffer[65536];
    ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0) {
      closed_ = true;
      break;
    }
    if (n < 0) break;
    pending_.insert(pending_.end(), buffer, buffer + n);
    // Only the first poll waits; later rounds just drain what is already there.
    ms = 0;
  }
  // The program only ever writes whole frames; anything else here is a real fault.
  while (pending_.size() >= 8) {
    uint32_t size = hostframe::LoadU32(pending_.data());
    // The size counts the header too. With 2000 bytes pending and a size of 1500, one frame is cut
    // and 500 bytes stay; if those begin a frame of 800, they wait for 300 more. A size of 0 must
    // stop here, or the loop would never end.
    if (size < hostframe::kHeaderSize || pending_.size() < size) break;
    std::vector<uint8_t> frame(pending_.begin(), pending_.begin() + size);
    pending_.erase(pending_.begin(), pending_.begin() + size);
    if (keep_history_) history_.push_back(frame);
    frames_.push_back(std::move(frame));
  }
}

// Frames that do not match stay queued in order for later calls. The queue is scanned again after
// each read, so `match` may see the same frame repeatedly and should have no side effects.
std::optional<std::vector<uint8_t>> HostConnection::WaitFrame(
    const std::function<bool(const hostframe::FrameReader&)>& match, Clock::duration timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (match(hostframe::FrameReader(frames_[i]))) {
        auto frame = frames_[i];
        frames_.erase(frames_.begin() + i);
        return frame;
      }
    }
    // Checked after the scan, so frames that arrived together with the close are still found.
    if (Clock::now() >= end || closed_ || fd_ < 0) return std::nullopt;
    Pump(50ms);
  }
}

// A partly received frame stays in `pending_` and comes out of a later call.
std::vector<std::vector<uint8_t>> HostConnection::TakeFrames(Clock::duration timeout) {
  Pump(timeout);
  return std::exchange(frames_, {});
}

std::optional<std::vector<uint8_t>> HostConnection::WaitType(uint32_t type, Clock::duration timeout) {
  return WaitFrame([type](const hostframe::FrameReader& f) { return f.type() == type; }, timeout);
}

}  // namespace harness
