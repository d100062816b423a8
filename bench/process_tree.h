// A program and the processes it started, as the benchmarks measure them from /proc.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// The fields of /proc/<pid>/stat after the command name (which may hold spaces); empty when the
// process has gone.
inline std::istringstream StatFields(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return std::istringstream(close == std::string::npos ? std::string() : line.substr(close + 2));
}

// Every process below `root`, the root included.
inline std::vector<int> ProcessTree(int root) {
  std::map<int, std::vector<int>> children;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::istringstream rest = StatFields(pid);
    char state;
    int parent;
    if (rest >> state >> parent) children[parent].push_back(pid);
  }
  closedir(proc);
  std::vector<int> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (int child : children[tree[i]]) tree.push_back(child);
  }
  return tree;
}

// CPU time, in clock ticks, of every process below `root`.
inline long long TreeTicks(int root) {
  long long ticks = 0;
  for (int pid : ProcessTree(root)) {
    std::istringstream rest = StatFields(pid);
    std::string field;
    for (int i = 0; i < 11 && rest >> field; ++i) {
    }
    long long utime = 0, stime = 0;
    rest >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks;
}

inline double TreeCpuMs(int root) { return TreeTicks(root) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)); }

}  // namespace bench
