// A host on the SDK that starts the program, says where it went, and ends at once, leaving the
// program running: what a short-lived caller of the SDK does.
#include <cstdio>

#include "trell/host.h"

int main() {
  trell::Host host({.launch = true});
  if (host.Connect() != trell::ConnectStatus::kConnected) {
    std::fprintf(stderr, "launch_probe: %s\n", host.error().c_str());
    return 1;
  }
  std::printf("started %s (pid %d); its output goes to %s\n", host.FindProgram().c_str(), host.program_pid(),
              host.program_log().c_str());
  return 0;
}
