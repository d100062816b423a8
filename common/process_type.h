#pragma once

namespace client {

class CommandLine;

enum class ProcessType { kBrowser = 0, kRenderer = 1, kOther = 3 };

// Browser without a "type" switch, renderer for "renderer", other for any other value.
ProcessType ProcessTypeOf(const CommandLine& command_line);

}  // namespace client
