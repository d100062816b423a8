// Where the program keeps cookies, site data and its log: beside itself only in a folder of ours
// that nobody else may write, else in the user's own cache folder.
#include "platform/cache_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(CacheDirectory, BesideTheProgramOnlyWhenPrivateToUs) {
  struct Case {
    const char* what;
    std::function<void(const std::string& cache)> prepare;  // given <program dir>/cache
    bool beside;
  };
  // The two writable-folder rows call chmod after mkdir because the umask trims the mode mkdir is
  // given: under 022, 0770 would become 0750 and the case would test nothing.
  const std::vector<Case> cases = {
      {"missing: made, mode 0700", [](const std::string&) {}, true},
      {"ours, 0755", [](const std::string& c) { mkdir(c.c_str(), 0755); }, true},
      {"group may write", [](const std::string& c) { mkdir(c.c_str(), 0770); chmod(c.c_str(), 0770); }, false},
      {"others may write", [](const std::string& c) { mkdir(c.c_str(), 0707); chmod(c.c_str(), 0707); }, false},
      {"a link to a folder of ours",
       [](const std::string& c) {
         // The target is itself private, at 0700, so only the link can be the reason for refusing
         // it.
         mkdir((c + "-target").c_str(), 0700);
         symlink((c + "-target").c_str(), c.c_str());
       },
       false},
      {"a file", [](const std::string& c) { close(creat(c.c_str(), 0600)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char templ[] = "/tmp/trell-cache-test-XXXXXX";
    // mkdtemp writes the final name into templ, which is why it is an array and not a pointer to a
    // literal.
    ASSERT_TRUE(mkdtemp(templ));
    std::string root = templ;
    std::string program_dir = root + "/bin/";
    mkdir(program_dir.c_str(), 0755);
    std::string user_cache = root + "/user-cache";
    // This folder does not exist yet, so the fallback has to make it as well as the folder inside
    // it.
    setenv("XDG_CACHE_HOME", user_cache.c_str(), 1);
    c.prepare(program_dir + "cache");

    std::string dir = CacheDirectory(program_dir);
    EXPECT_EQ(dir, c.beside ? program_dir + "cache/" : user_cache + "/TrellExternal/");
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    if (!c.beside) {
      // The mask drops the file type bits and leaves the permissions.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    fs::remove_all(root);
  }
  // The last case's folder is already deleted, so later tests in this process must not inherit its
  // path.
  unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace platform
