/*
 * Splits argv into switches and plain arguments and answers lookups by scanning the switch list in
 * order. Repeated switches are all kept, so the list can be written out again as it was given.
 */
#include "common/command_line.h"

namespace client {
namespace {

std::string StripDashes(const std::string& name) {
  size_t start = name.find_first_not_of('-');
  return start == std::string::npos ? std::string() : name.substr(start);
}

}  // namespace

void CommandLine::InitFromArgv(int argc, const char* const* argv) {
  program_ = argc > 0 && argv[0] ? argv[0] : "";
  switches_.clear();
  arguments_.clear();
  bool switches_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i] ? argv[i] : "";
    if (!switches_done && arg == "--") {
      switches_done = true;
      continue;
    }
    // A lone "-" is too short to be a switch and stays an argument, as does everything after "--".
    if (switches_done || arg.size() < 2 || arg[0] != '-') {
      arguments_.push_back(arg);
      continue;
    }
    std::string body = StripDashes(arg);
    // The first equals sign splits, so "--a=b=c" gives the name "a" and the value "b=c".
    size_t eq = body.find('=');
    if (eq == std::string::npos) {
      AppendSwitch(body);
    } else {
      AppendSwitchWithValue(body.substr(0, eq), body.substr(eq + 1));
    }
  }
}

bool CommandLine::HasSwitch(const std::string& name) const {
  // The name is compared as given, so a caller must leave out the dashes.
  for (const auto& [key, value] : switches_) {
    if (key == name) return true;
  }
  return false;
}

std::string CommandLine::GetSwitchValue(const std::string& name) const {
  // The last occurrence wins, as with any command-line parser users know.
  std::string result;
  for (const auto& [key, value] : switches_) {
    if (key == name) result = value;
  }
  return result;
}

void CommandLine::AppendSwitch(const std::string& name) { switches_.emplace_back(StripDashes(name), ""); }

void CommandLine::AppendSwitchWithValue(const std::string& name, const std::string& value) {
  switches_.emplace_back(StripDashes(name), value);
}

std::vector<std::string> CommandLine::SwitchStrings() const {
  std::vector<std::string> out;
  // An empty value is written without "=", so "--name=" comes back as "--name".
  for (const auto& [key, value] : switches_) out.push_back(value.empty() ? "--" + key : "--" + key + "=" + value);
  return out;
}

}  // namespace client
