#pragma once

#include <string>
#include <utility>
#include <vector>

namespace client {

// The program's command line: switches ("--name" or "--name=value"; one leading dash works too)
// looked up without their dashes, and plain arguments. Switches keep the order they were added in,
// which the engine's own copy relies on.
class CommandLine {
 public:
  CommandLine() = default;
  CommandLine(int argc, const char* const* argv) { InitFromArgv(argc, argv); }

  void InitFromArgv(int argc, const char* const* argv);

  bool HasSwitch(const std::string& name) const;
  // Empty when absent or given without a value.
  std::string GetSwitchValue(const std::string& name) const;
  // Leading dashes of the name are stripped, as the engine does.
  void AppendSwitch(const std::string& name);
  void AppendSwitchWithValue(const std::string& name, const std::string& value);

  const std::string& program() const { return program_; }
  const std::vector<std::pair<std::string, std::string>>& switches() const { return switches_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  // Every switch as "--name" or "--name=value", in order.
  std::vector<std::string> SwitchStrings() const;

 private:
  std::string program_;
  std::vector<std::pair<std::string, std::string>> switches_;
  std::vector<std::string> arguments_;
};

}  // namespace client
