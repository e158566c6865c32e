// The metrics directory on a file system that runs full, through the real binary: a rewrite that
// cannot get space leaves the last file as it was, leaves no temporary file and logs nothing, and
// the next record after space is freed writes the file again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/pipeline_fixture.h"

namespace agent_test {
namespace {

class DiskFull : public Pipeline {
 protected:
  ~DiskFull() override {
    if (mounted_) ::umount2((dir / "metrics").c_str(), MNT_DETACH);
  }
  bool unmount() {
    mounted_ = ::umount2((dir / "metrics").c_str(), 0) != 0;
    return !mounted_;
  }
  // Puts a tmpfs with `options` on the metrics directory; false, with the reason, when this
  // environment does not allow it.
  bool mountTmpfs(const std::string& options, std::string* why) {
    if (::mount("tmpfs", (dir / "metrics").c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0) {
      *why = "cannot mount a small tmpfs here (" + std::string(std::strerror(errno)) +
             "); this needs root or CAP_SYS_ADMIN";
      return false;
    }
    mounted_ = true;
    return true;
  }

 private:
  bool mounted_ = false;
};

std::vector<std::string> sortedNames(const std::string& directory) {
  std::vector<std::string> names = listDir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

// Fills the file system at `directory` until it refuses, with one file of data or with empty
// files; returns the names it made.
std::vector<std::string> fill(const std::string& directory, bool inodes) {
  std::vector<std::string> made;
  if (!inodes) {
    const std::string name = directory + "/filler";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return made;
    made.push_back(name);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    return made;
  }
  for (int i = 0;; ++i) {
    const std::string name = directory + "/filler" + std::to_string(i);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return made;
    ::close(fd);
    made.push_back(name);
  }
}

TEST_F(DiskFull, ARewriteWithoutSpaceChangesNothingAndTheNextOneSucceeds) {
  struct Case {
    const char* name;
    const char* options;
    bool inodes;  // run out of inodes (the temporary file cannot be created) or of blocks
  };
  const Case cases[] = {
      {"no blocks left: a write fails", "size=64k", false},
      {"no inodes left: the create fails", "size=1m,nr_inodes=8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    if (!mountTmpfs(c.options, &why)) GTEST_SKIP() << why;
    startFollowing();
    appendFile(today, fanLine(1));
    ASSERT_TRUE(metricsShow(fanSeries(1))) << agent->stderrText();
    const std::string before = *readFile(metrics);

    const std::vector<std::string> fillers = fill(dir / "metrics", c.inodes);
    ASSERT_FALSE(fillers.empty());
    const std::vector<std::string> names = sortedNames(dir / "metrics");
    // writeMetrics logs an invalid value before that record's rewrite and takes the next record
    // only once the rewrite before it is over, so the line for x2 shows that the records with 2
    // and x1 have been through their rewrites.
    BladeStatus x1, x2;
    x1.fan1 = "x1";
    x2.fan1 = "x2";
    appendFile(today, fanLine(2) + statusLine(x1) + statusLine(x2));
    ASSERT_TRUE(agent->waitForStderr("Got invalid value for Fan1:  x2\n")) << agent->stderrText();
    // The x2 rewrite may still run; once it is over, nothing of any of the three is left.
    EXPECT_TRUE(eventually([&] { return sortedNames(dir / "metrics") == names; }))
        << "a temporary file was left behind";
    EXPECT_EQ(*readFile(metrics), before);
    const std::string log = "|" + seekedLine(today) + "\n" + "|Cannot write metrics file " +
                            metrics +
                            ": no space left on device\n"
                            "|Got invalid value for Fan1:  x1\n"
                            "|Got invalid value for Fan1:  x2\n";
    EXPECT_EQ(agent->stderrWithoutTimes(), log);

    for (const std::string& name : fillers) ::unlink(name.c_str());
    appendFile(today, fanLine(3));
    EXPECT_TRUE(metricsShow(fanSeries(3))) << agent->stderrText();
    EXPECT_EQ(listDir(dir / "metrics"), std::vector<std::string>{"blade.prom"});
    EXPECT_TRUE(agent->waitForStderr("Metrics file " + metrics + " is written again\n"));
    EXPECT_EQ(agent->stderrWithoutTimes(),
              log + "|Metrics file " + metrics + " is written again\n");

    agent.reset();
    ::unlink(today.c_str());
    ASSERT_TRUE(unmount()) << std::strerror(errno);
  }
}

}  // namespace
}  // namespace agent_test
