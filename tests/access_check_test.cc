// The README's check of the service's access to the proxy's logs, run as the service's user on a
// table of layouts beside the agent itself: the check says "readable" exactly where the agent
// follows the logs, and names what the agent then says it cannot watch.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/pipeline_fixture.h"
#include "tests/readme_block.h"

namespace agent_test {
namespace {

// What the agent does in a layout, as the service's user.
enum class Agent {
  kPublishes,   // follows today's file and publishes what the proxy writes to it
  kWaits,       // waits for today's file, and follows it once the proxy makes it
  kCannotRead,  // runs, but says "Cannot follow PATH: permission denied" and publishes nothing
  kExits,       // ends with status 1
};

// The proxy's directories in `base` (root's, like the proxy's own), the way a layout leaves them.
struct Proxy {
  std::string base;
  std::string np = base + "/np";             // the proxy's directory, holding the link
  std::string release = np + "/releases/1";  // what the link `current` names
  std::string logs = np + "/current";        // LOG_DIRECTORY
  std::string today = release + "/log_" + utcToday() + ".txt";

  void mode(const std::string& path, mode_t m) const { ASSERT_EQ(::chmod(path.c_str(), m), 0); }
  void acl(const std::string& path, const std::string& entries) const {
    ASSERT_EQ(std::system(("setfacl -m '" + entries + "' '" + path + "'").c_str()), 0);
  }
  void group(const std::string& path, gid_t gid) const {
    ASSERT_EQ(::chown(path.c_str(), 0, gid), 0);
  }
};

struct Layout {
  const char* name;
  std::function<void(Proxy&)> make;  // from the open layout: directories 0755, files 0644
  Agent agent;
  std::vector<std::string> missing;  // the check's "missing: " lines, "%" the layout's base
  const char* unwatched = nullptr;   // the directory the agent says it cannot watch, "%" the base
  bool withGroup = false;            // the unit gives the service the group "adm"
};

std::string inBase(const std::string& text, const std::string& base) {
  return replaced(text, "%", base);
}

class AccessCheck : public Pipeline {
 protected:
  // The README's block as the service's user "nobody" would run it under the unit, with a
  // systemctl that answers the unit's supplementary groups.
  ShellRun check(const std::string& logDirectory, bool withGroup) {
    const std::string stubs = dir / "stubs";
    std::filesystem::create_directories(stubs);
    std::ofstream(stubs + "/systemctl") << "#!/bin/sh\necho " << (withGroup ? "adm" : "") << "\n";
    ::chmod((stubs + "/systemctl").c_str(), 0755);
    std::optional<std::string> block = readmeBlock("tests/access_check_test.cc: access-check");
    if (!block) return {};
    std::string script = withLine(*block, "logdir=", "logdir=" + logDirectory);
    script = replaced(script, "--reuid=blade-agent --regid=blade-agent --groups=\"blade-agent",
                      "--reuid=nobody --regid=nogroup --groups=\"nogroup");
    return runShell(script, dir.path(), {"PATH=" + stubs + ":" + std::getenv("PATH")});
  }
};

TEST_F(AccessCheck, SaysReadableExactlyWhereTheAgentFollowsTheLogs) {
  const gid_t adm = ::getgrnam("adm") != nullptr ? ::getgrnam("adm")->gr_gid : 0;
  ASSERT_NE(adm, 0u) << "no group adm";
  const Layout layouts[] = {
      {"open", [](Proxy&) {}, Agent::kPublishes, {}},
      {"an empty log directory", [](Proxy& p) { ::unlink(p.today.c_str()); }, Agent::kWaits, {}},
      {"an older day's file closed",
       [](Proxy& p) {
         appendFile(p.release + "/log_2000-01-01.txt", "");
         p.mode(p.release + "/log_2000-01-01.txt", 0600);
       },
       Agent::kPublishes,
       {}},
      {"today's file closed",
       [](Proxy& p) { p.mode(p.today, 0640); },
       Agent::kCannotRead,
       {"read (r) on %/np/releases/1/log_" + utcToday() + ".txt"}},
      {"the log directory closed",
       [](Proxy& p) { p.mode(p.release, 0750); },
       Agent::kExits,
       {"list (r) on the log directory %/np/releases/1",
        "search (x) on the log directory %/np/releases/1"}},
      {"the log directory listed, not searched",
       [](Proxy& p) { p.mode(p.release, 0754); },
       Agent::kCannotRead,
       {"search (x) on the log directory %/np/releases/1"}},
      {"the log directory searched, not listed",
       [](Proxy& p) { p.mode(p.release, 0751); },
       Agent::kExits,
       {"list (r) on the log directory %/np/releases/1"}},
      {"the link's directory closed",
       [](Proxy& p) { p.mode(p.np, 0700); },
       Agent::kExits,
       {"search (x) on %/np"}},
      {"the link's directory searched, not listed",
       [](Proxy& p) { p.mode(p.np, 0711); },
       Agent::kPublishes,
       {"list (r) on %/np; the agent works, but looks at it every half second"},
       "%/np"},
      {"the releases' directory searched, not listed",
       [](Proxy& p) { p.mode(p.np + "/releases", 0711); },
       Agent::kPublishes,
       {"list (r) on %/np/releases; the agent works, but looks at it every half second"},
       "%/np/releases"},
      {"a link through ..",
       [](Proxy& p) {
         ::unlink(p.logs.c_str());
         ASSERT_EQ(::symlink("../np/./releases//1/", p.logs.c_str()), 0);
       },
       Agent::kPublishes,
       {}},
      {"no release where the link points",
       [](Proxy& p) { std::filesystem::remove_all(p.release); },
       Agent::kExits,
       {"%/np/releases/1, which is not a directory or not there"}},
      {"the group of the logs, given by the unit",
       [adm](Proxy& p) {
         for (const std::string& d : {p.np, p.np + "/releases", p.release}) {
           p.group(d, adm);
           p.mode(d, 0750);
         }
         p.group(p.today, adm);
         p.mode(p.today, 0640);
       },
       Agent::kPublishes,
       {},
       nullptr,
       true},
      {"the group of the logs, not given",
       [adm](Proxy& p) {
         p.group(p.today, adm);
         p.mode(p.today, 0640);
       },
       Agent::kCannotRead,
       {"read (r) on %/np/releases/1/log_" + utcToday() + ".txt"}},
      {"ACL entries for the user",
       [](Proxy& p) {
         for (const std::string& d : {p.np, p.np + "/releases", p.release}) {
           p.mode(d, 0750);
           p.acl(d, "u:nobody:rx");
         }
         p.mode(p.today, 0640);
         p.acl(p.today, "u:nobody:r");
       },
       Agent::kPublishes,
       {}},
  };
  letServiceUserIn();
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir base(dir.path());
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    Proxy proxy{base.path()};
    std::filesystem::create_directories(proxy.release);
    appendFile(proxy.today, "");
    ASSERT_EQ(::symlink("releases/1", proxy.logs.c_str()), 0);
    layout.make(proxy);
    if (HasFatalFailure()) return;

    std::string want;
    for (const std::string& m : layout.missing) want += "missing: " + inBase(m, base.path()) + "\n";
    const bool readable = layout.agent == Agent::kPublishes || layout.agent == Agent::kWaits;
    want += readable ? "readable\n" : "not readable\n";
    const ShellRun run = check(proxy.logs, layout.withGroup);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, want);

    std::vector<std::string> via = kAsServiceUser;
    if (layout.withGroup) via = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=adm"};
    start({.args = {"-log_directory", proxy.logs, "-metrics_filename", metrics}, .via = via});
    const std::string today = proxy.logs + "/log_" + utcToday() + ".txt";
    switch (layout.agent) {
      case Agent::kWaits:
        ASSERT_TRUE(agent->waitForStderr("Waiting for " + today + " to appear...\n"))
            << agent->stderrText();
        ASSERT_TRUE(waitForWatch(agent->pid(), proxy.release));
        appendFile(proxy.today, "");
        [[fallthrough]];
      case Agent::kPublishes: {
        ASSERT_TRUE(agent->waitForStderr("Seeked " + today)) << agent->stderrText();
        const int fan = 1000 + static_cast<int>(&layout - layouts);
        appendFile(proxy.today, fanLine(fan));
        EXPECT_TRUE(metricsShow(fanSeries(fan))) << agent->stderrText();
        break;
      }
      case Agent::kCannotRead:
        EXPECT_TRUE(agent->waitForStderr("Cannot follow " + today + ": permission denied"))
            << agent->stderrText();
        break;
      case Agent::kExits:
        EXPECT_EQ(agent->waitExit(), 1) << agent->stderrText();
        break;
    }
    const std::string unwatched = " for removal or replacement: cannot watch ";
    if (layout.unwatched != nullptr) {
      EXPECT_TRUE(agent->waitForStderr(unwatched + inBase(layout.unwatched, base.path()) +
                                       ": permission denied\n"))
          << agent->stderrText();
    } else if (layout.agent != Agent::kExits) {
      EXPECT_EQ(agent->stderrText().find(unwatched), std::string::npos) << agent->stderrText();
    }
    agent.reset();
  }
}

}  // namespace
}  // namespace agent_test
