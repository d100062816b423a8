/*
 * Tells a process's role from its command line, testing presence first because a missing switch
 * has its own meaning.
 */
#include "common/process_type.h"

#include "common/command_line.h"

namespace client {

ProcessType ProcessTypeOf(const CommandLine& command_line) {
  if (!command_line.HasSwitch("type")) return ProcessType::kBrowser;
  return command_line.GetSwitchValue("type") == "renderer" ? ProcessType::kRenderer : ProcessType::kOther;
}

}  // namespace client
