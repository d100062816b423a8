// End-to-end harness: a private X server, private directories, the real program, plain X11
// windows playing the host's, and a host connection speaking the wire format. Everything started
// here is ended here, by pid, also when a test fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zkcipc/host_frame.h"

namespace harness {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: machines under load are slow, and a passing test never waits this long.
inline constexpr auto kDeadline = 60s;

// Polls `condition` until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& condition, Clock::duration timeout = kDeadline);

// The build's bin/ folder, or TRELL_E2E_BIN_DIR when set: the same tests then run against another
// build of the program, e.g. one under a sanitizer.
std::string ProgramDirectory();
std::string ProgramPath();
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Every regular file below `dir`, as paths relative to it.
std::vector<std::string> ListFiles(const std::string& dir);

// A private temporary folder with runtime/ (0700), home/ and work/; removed at the end.
class TestDir {
 public:
  TestDir();
  ~TestDir();
  const std::string& path() const { return path_; }
  std::string runtime() const { return path_ + "/runtime"; }
  std::string home() const { return path_ + "/home"; }
  std::string work() const { return path_ + "/work"; }

 private:
  std::string path_;
};

// A child process in its own process group; the destructor ends the group.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& cwd, const std::string& output_prefix);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // The exit status (0-255), or nothing when the process is still running at the deadline or died
  // by a signal (see signal()).
  std::optional<int> WaitExit(Clock::duration timeout = kDeadline);
  bool Running();
  void Signal(int signal_number);
  int term_signal() const { return term_signal_; }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  void Reap(bool block);

  int pid_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
  int term_signal_ = 0;
  std::string out_path_, err_path_;
};

// Xvfb on a free display number, chosen by the server itself.
class XServer {
 public:
  XServer();
  ~XServer();
  const std::string& display() const { return display_; }

 private:
  std::optional<Process> process_;
  std::string display_;
  std::string dir_;
};

// One shared X server for a whole test binary.
XServer& SharedXServer();

// Listens where an X client would connect for display `number`, to prove nothing connects.
class TrapDisplay {
 public:
  TrapDisplay();
  ~TrapDisplay();
  std::string display() const { return ":" + std::to_string(number_); }
  // True when some client connected.
  bool Connected();

 private:
  int number_ = -1;
  int abstract_fd_ = -1;
  int path_fd_ = -1;
};

// A copy of the program, its library and its extension in <dir>/bin, so that its cache lands there;
// the copy's folder.
std::string CopyProgram(const TestDir& dir);

// The program started the way a host starts it, in the test's private directories.
struct ProgramOptions {
  std::vector<std::string> args = {"--start-from-trell"};
  // Append the switches in TRELL_E2E_PROGRAM_ARGS (split at spaces), so that a whole suite can run
  // e.g. with "--multi-threaded-message-loop". Off for tests about the exact command line.
  bool environment_args = true;
  std::string display;  // empty: the shared X server
  // Run a copy of bin/ in the test folder, so that the cache lands there.
  bool private_copy = false;
  std::map<std::string, std::string> extra_env;
  // A command the program runs under (its arguments end with the program's path), e.g. a
  // namespace that takes something away from it.
  std::vector<std::string> wrapper;

  // Without trace output, for measurements.
  static ProgramOptions Quiet() {
    ProgramOptions options;
    options.extra_env = {{"ZKCIPC_TRACE", "0"}, {"TRELL_TRACE_PAGE_MESSAGES", "0"}, {"TRELL_TRACE_CONTEXT_MENU", "0"},
                           {"TRELL_TRACE_WEB_PROCESSES", "0"}};
    return options;
  }
};

class Program {
 public:
  Program(const TestDir& dir, ProgramOptions options = {});
  // With TRELL_E2E_ORDERLY_EXIT set, a program still running is asked to shut down (SIGTERM) and
  // given the deadline to do so before it is killed, so that its shutdown and exit-time checks run
  // after every test.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  Process& process() { return *process_; }
  // The host link's socket path in the test's runtime folder.
  std::string SocketPath() const;
  // Waits until the program accepts hosts.
  bool WaitListening();
  const std::string& bin_dir() const { return bin_dir_; }

 private:
  const TestDir& dir_;
  std::string bin_dir_;
  std::optional<Process> process_;
};

std::string SocketPathIn(const TestDir& dir);

// A host's connection: writes frames and collects the frames it receives.
class HostConnection {
 public:
  explicit HostConnection(const std::string& socket_path);
  ~HostConnection();
  bool connected() const { return fd_ >= 0; }
  // For measurements that read the socket themselves.
  int fd() const { return fd_; }

  bool SendBytes(const std::vector<uint8_t>& bytes);
  bool Send(hostframe::FrameWriter& frame) { return SendBytes(frame.bytes()); }
  // Reads what arrived (waiting up to `timeout` for the first byte) and returns whole frames.
  void Pump(Clock::duration timeout);
  // Waits for a frame matching `match` among those not yet taken; returns and removes it.
  std::optional<std::vector<uint8_t>> WaitFrame(const std::function<bool(const hostframe::FrameReader&)>& match,
                                               Clock::duration timeout = kDeadline);
  std::optional<std::vector<uint8_t>> WaitType(uint32_t type, Clock::duration timeout = kDeadline);
  // Returns and removes every frame not yet taken (after reading what is there, waiting up to
  // `timeout` for the first byte).
  std::vector<std::vector<uint8_t>> TakeFrames(Clock::duration timeout);
  // Every frame received so far, in arrival order, including taken ones.
  const std::vector<std::vector<uint8_t>>& history() const { return history_; }
  // Long runs keep no history: a million frames would not fit.
  void set_keep_history(bool keep) { keep_history_ = keep; }
  // True once the other side closed the connection.
  bool closed() const { return closed_; }
  void Close();

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::vector<uint8_t> pending_;
  std::vector<std::vector<uint8_t>> frames_;
  std::vector<std::vector<uint8_t>> history_;
  bool keep_history_ = true;
};

}  // namespace harness
