// The program's web processes, from /proc, and which one a browser's page is in, from the
// program's own trace (TRELL_TRACE_WEB_PROCESSES, on in every test).
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace harness {

struct ProcessEntry {
  int pid = 0;
  int ppid = 0;
  char state = 0;
  unsigned long long start = 0;
  std::string name;
};

inline std::vector<ProcessEntry> AllProcesses() {
  std::vector<ProcessEntry> all;
  DIR* proc = opendir("/proc");
  if (!proc) return all;
  while (dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t open = line.find('(');
    size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcessEntry p;
    p.pid = std::atoi(line.c_str());
    p.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    if (fields.size() < 20) continue;
    p.state = fields[0][0];
    p.ppid = std::atoi(fields[1].c_str());
    p.start = std::stoull(fields[19]);
    all.push_back(p);
  }
  closedir(proc);
  return all;
}

// `root` and every process below it, among `all`.
inline std::set<int> ProcessTreeOf(int root, const std::vector<ProcessEntry>& all) {
  std::set<int> below = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcessEntry& p : all) {
      if (below.count(p.ppid) && below.insert(p.pid).second) grew = true;
    }
  }
  return below;
}

// The running processes below `root` (a sandbox may stand between) whose names begin with
// `name` (the kernel keeps 15 characters of a name), oldest first.
inline std::vector<int> ProcessesNamed(int root, const std::string& name) {
  std::vector<ProcessEntry> all = AllProcesses();
  std::set<int> below = ProcessTreeOf(root, all);
  std::vector<ProcessEntry> named;
  for (const ProcessEntry& p : all) {
    if (p.pid != root && below.count(p.pid) && p.name.rfind(name.substr(0, 15), 0) == 0 && p.state != 'Z') {
      named.push_back(p);
    }
  }
  std::sort(named.begin(), named.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
    return a.start != b.start ? a.start < b.start : a.pid < b.pid;
  });
  std::vector<int> pids;
  for (const ProcessEntry& p : named) pids.push_back(p.pid);
  return pids;
}

inline std::vector<int> WebProcessesOf(int root) { return ProcessesNamed(root, "WebKitWebProcess"); }

// The web process the program last reported for the browser; 0 before any report.
inline int LastWebProcessOf(Program& program, uint32_t browser_id) {
  const std::string err = program.process().Stderr();
  const std::string said = "browser " + std::to_string(browser_id) + " is in web process ";
  size_t at = err.rfind(said);
  return at == std::string::npos ? 0 : std::atoi(err.c_str() + at + said.size());
}

// Waits until the browser's page is in a running web process of the program that is none of
// `excluded` (those already killed, say); 0 when none comes.
inline int WaitWebProcessOf(Program& program, uint32_t browser_id, const std::set<int>& excluded = {}) {
  int found = 0;
  WaitUntil([&] {
    int pid = LastWebProcessOf(program, browser_id);
    std::vector<int> running = WebProcessesOf(program.process().pid());
    if (!pid || excluded.count(pid) || std::find(running.begin(), running.end(), pid) == running.end()) return false;
    found = pid;
    return true;
  });
  return found;
}

}  // namespace harness
