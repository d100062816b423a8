// Each way a host starts the program — trellctl, the C++ SDK, the Python module — run the way
// callers run short commands and read their output to its end (`$(...)`, `| jq`,
// subprocess.run(capture_output=True)): the caller must see the end although the program runs on,
// and the program keeps nothing of its starter's but a log of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "harness.h"

namespace harness {
namespace {

struct PipedRun {
  std::string output;
  bool ended = false;       // the pipe reached its end before the deadline
  std::optional<int> exit;  // the command's exit status
  std::string pipe_link;    // "pipe:[inode]", as /proc shows the pipe in any process holding it
};

// Runs `argv` with stdin from /dev/null and stdout, stderr and descriptor 3 (one the command never
// asked for) on one pipe, and reads that pipe until every writer has let go.
PipedRun RunReadingToTheEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                            const std::string& cwd) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
  std::vector<char*> c_argv, c_env;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  for (const auto& e : env_strings) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);

  PipedRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  struct stat st;
  fstat(fds[0], &st);
  run.pipe_link = "pipe:[" + std::to_string(st.st_ino) + "]";
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    dup2(fds[1], 3);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(c_argv[0], c_argv.data(), c_env.data());
    _exit(127);
  }
  close(fds[1]);
  auto deadline = Clock::now() + kDeadline;
  while (Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n == 0) {
      run.ended = true;
      break;
    }
    if (n > 0) run.output.append(buffer, n);
  }
  close(fds[0]);
  int status = 0;
  if (!run.ended) kill(pid, SIGKILL);
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit = WEXITSTATUS(status);
  return run;
}

std::string Link(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

TEST(LaunchTest, TheStartedProgramHoldsNoneOfItsStartersStreams) {
  // Orphans of what we start come to us, so that the program (whose starter has ended) is ours to
  // end and reap.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* starter;
    std::vector<std::string> argv;
  };
  const std::string python_script =
      "import sys; sys.path.insert(0, sys.argv[1]); import trellhost\n"
      "h = trellhost.Host(launch=True); h.connect()\n"
      "print('started %s (pid %d); its output goes to %s' % (h.find_program(), h.program_process.pid, "
      "h.program_log), flush=True)\n";
  const std::vector<Case> cases = {
      {"trellctl", {ProgramDirectory() + "/trellctl", "session", "--start"}},
      {"the C++ SDK", {TRELL_LAUNCH_PROBE}},
      {"the Python module", {"/usr/bin/python3", "-c", python_script, TRELL_PYTHON_DIR}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starter);
    TestDir dir;
    std::string program = CopyProgram(dir) + "/TrellExternal";
    PipedRun run = RunReadingToTheEnd(c.argv,
                                      {{"XDG_RUNTIME_DIR", dir.runtime()},
                                       {"HOME", dir.home()},
                                       {"DISPLAY", SharedXServer().display()},
                                       {"TRELL_PROGRAM", program},
                                       {"PYTHONDONTWRITEBYTECODE", "1"}},
                                      dir.work());
    std::smatch said;
    bool told = std::regex_search(run.output, said, std::regex(R"(\(pid (\d+)\); its output goes to (\S+))"));
    int pid = told ? std::stoi(said[1]) : 0;
    EXPECT_TRUE(run.ended) << "the caller never saw the end of the output:\n" << run.output;
    EXPECT_EQ(run.exit, 0) << run.output;
    ASSERT_TRUE(told) << "the starter says where the program's output goes:\n" << run.output;
    std::string log = said[2];
    EXPECT_EQ(log, dir.path() + "/bin/cache/TrellExternal.log");

    // The program runs on, reading nothing and writing into its log only.
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
    EXPECT_EQ(kill(pid, 0), 0) << "the program ended with its starter";
    EXPECT_EQ(Link(fd_dir + "0"), "/dev/null");
    EXPECT_EQ(Link(fd_dir + "1"), log);
    EXPECT_EQ(Link(fd_dir + "2"), log);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
      EXPECT_NE(Link(entry.path()), run.pipe_link) << "the starter's pipe is held as " << entry.path();
    }
    struct stat st;
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      EXPECT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) << ReadFile(log);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(log);
    }
  }
}

}  // namespace
}  // namespace harness
