#pragma once

namespace client {

// The start-up routine: decides the process role, enforces the launch switch and the single
// instance, runs the engine and the main loop, and shuts everything down in order. Returns the
// process exit code.
int RunProcessEntry(int argc, char** argv);

}  // namespace client
