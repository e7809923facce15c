// ChildProcess against real programs: sh, cat, sleep.
#include "child_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace rowcast::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The whole script travels as a single argument of sh -c, so cases can use redirections, traps and
// $$ freely.
std::vector<std::string> Sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(ChildProcessTest, WaitGivesTheExitStatusOrTheSignal) {
  struct Case {
    std::string script;
    int status;
  };
  // $$ is the shell's own process id, so the shell itself dies of the signal: TERM is 15 and gives
  // 128 + 15 = 143, KILL is 9 and gives 137.
  const std::vector<Case> cases = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    ChildProcess child(Sh(c.script));
    EXPECT_EQ(child.Wait(), c.status) << c.script;
  }
}

TEST(ChildProcessTest, CapturesOutputAndErrorApart) {
  ChildProcess child(Sh("printf 'to out'; printf 'to err' >&2"));
  // If the end of the two streams went unnoticed, this call would block for the full hour.
  EXPECT_FALSE(child.WaitForOutput("never printed", 1h));  // over once both streams have ended
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.out(), "to out");
  EXPECT_EQ(child.err(), "to err");
}

TEST(ChildProcessTest, EnvironmentIsTheCallersWithTheOverrides) {
  // These settings outlive the test in this process, so the names are ones no other test here
  // uses.
  ASSERT_EQ(setenv("ROWCAST_CHILD_INHERITED", "kept", 1), 0);
  ASSERT_EQ(setenv("ROWCAST_CHILD_REPLACED", "old", 1), 0);
  // The quotes around each variable keep an unset one as an empty field, so a missing value shows
  // in its own place.
  const std::string script = R"(printf '%s %s %s' "$ROWCAST_CHILD_INHERITED" "$ROWCAST_CHILD_REPLACED" )"
                             R"("$ROWCAST_CHILD_ADDED")";
  ChildProcess child(Sh(script), {.env = {{"ROWCAST_CHILD_REPLACED", "new"}, {"ROWCAST_CHILD_ADDED", "added"}}});
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.out(), "kept new added");
}

TEST(ChildProcessTest, NameWithoutSlashIsFoundOnTheChildsPath) {
  TempDir bin;
  const std::string script = bin / "rowcast-probe";
  // The temporary stream closes at the end of this statement; a script still open for writing
  // could not be executed (ETXTBSY).
  std::ofstream(script) << "#!/bin/sh\necho probed\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The temporary directory is only on the PATH given here, so a lookup on the caller's PATH would
  // not find the script.
  ChildProcess child({"rowcast-probe"}, {.env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"}}});
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.out(), "probed\n");
}

TEST(ChildProcessTest, RunsInTheGivenDirectory) {
  TempDir dir;
  // -P prints the path with symbolic links resolved, which is why the expected value goes through
  // canonical().
  ChildProcess child({"pwd", "-P"}, {.dir = dir.path()});
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.out(), std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ChildProcessTest, StandardInputAsAsked) {
  struct Case {
    const char* name;
    Input in;
    bool reads_nothing;  // cat ends at once with success
  };
  // From /dev/null cat reads end of file and succeeds; with descriptor 0 closed its read fails, so
  // it exits with an error.
  const std::vector<Case> cases = {{"null", Input::kNull, true}, {"closed", Input::kClosed, false}};
  for (const Case& c : cases) {
    ChildProcess child({"cat"}, {.in = c.in});
    EXPECT_EQ(child.Wait() == 0, c.reads_nothing) << c.name << ": " << child.err();
    EXPECT_EQ(child.out(), "") << c.name;
  }
}

TEST(ChildProcessTest, PipedStandardInputComesBack) {
  ChildProcess cat({"cat"}, {.in = Input::kPipe});
  ASSERT_TRUE(cat.WriteStdin("first line\n"));
  // Seeing the first line come back before anything else is written shows that data passes while
  // the pipe is still open, not just at its end.
  ASSERT_TRUE(cat.WaitForOutput("first line\n"));
  ASSERT_TRUE(cat.WriteStdin("second"));
  // cat ends only at end of file; without this, Wait would run out of time and return nullopt.
  cat.CloseStdin();
  ASSERT_EQ(cat.Wait(), 0);
  EXPECT_EQ(cat.out(), "first line\nsecond");
}

TEST(ChildProcessTest, WritingToAChildThatEndedFailsQuietly) {
  ChildProcess child({"true"}, {.in = Input::kPipe});
  // Waiting first settles the outcome: while the child still ran, the bytes could fit in the
  // pipe's buffer and the write would succeed unread.
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_FALSE(child.WriteStdin("nobody reads this"));  // no SIGPIPE ends the test
}

TEST(ChildProcessTest, StartFailureThrowsWithTheProgramsName) {
  TempDir dir;
  const std::string not_executable = dir / "plain-file";
  // A file made this way has no execute permission, so starting it is refused in spite of its
  // valid first line, even for root.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> argv;
    ChildOptions options;
    std::string named;
  };
  // In the last case the program exists and only the directory is missing, yet the error must
  // still name the program.
  const std::vector<Case> cases = {
      {{"rowcast-no-such-program"}, {}, "rowcast-no-such-program"},
      {{"/nonexistent/rowcast-program"}, {}, "/nonexistent/rowcast-program"},
      {{not_executable}, {}, not_executable},
      {{"/bin/true"}, {.dir = dir.path() / "missing"}, "/bin/true"},
  };
  for (const Case& c : cases) {
    try {
      ChildProcess child(c.argv, c.options);
      ADD_FAILURE() << c.named << " started";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.named));
    }
  }
}

TEST(ChildProcessTest, DiscardedOutputIsNotKept) {
  ChildProcess child(Sh("echo to out; echo to err >&2"), {.out = Output::kDiscard, .err = Output::kDiscard});
  // Neither stream comes to this side: nothing to wait for.
  EXPECT_FALSE(child.WaitForOutput("to", 1h));
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.out(), "");
  EXPECT_EQ(child.err(), "");
}

TEST(ChildProcessTest, TakenStandardOutputIsTheCallersToRead) {
  ChildProcess child(Sh("printf taken"));
  const UniqueFd out = child.TakeStdout();
  std::string read_back;
  char buf[64];
  // The text may come in several pieces; read returns 0 once the child's end of the pipe is
  // closed, which ends the loop.
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) != 0;) {
    // A read interrupted by a signal is tried again, while any other error fails the assertion
    // below instead of looping forever.
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    read_back.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(read_back, "taken");
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.out(), "");
}

TEST(ChildProcessTest, StopKillsAChildThatIgnoresTheSignal) {
  struct Case {
    std::string script;
    int status;
  };
  // exec turns the shell into sleep, so the signal reaches sleep itself and no second process
  // stays behind. The first child ends on TERM (143); the second ignores it and is killed after
  // the 200 ms grace (137).
  const std::vector<Case> cases = {
      {"echo ready; exec sleep 1000", 128 + SIGTERM},
      {"trap '' TERM; echo ready; exec sleep 1000", 128 + SIGKILL},  // ignored signals stay ignored across exec
  };
  for (const Case& c : cases) {
    ChildProcess child(Sh(c.script));
    // "ready" is printed after the trap is set; a signal sent earlier could end the second shell
    // with 143 instead of 137.
    ASSERT_TRUE(child.WaitForOutput("ready")) << c.script;
    EXPECT_EQ(child.Stop(SIGTERM, 200ms), c.status) << c.script;
  }
}

TEST(ChildProcessTest, StartsWithNoSignalBlocked) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A signal mask is inherited through fork and exec. If the child kept this one, TERM would stay
  // pending, sleep would run on and Wait would return nullopt.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  ChildProcess child({"sleep", "1000"});
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 128 + SIGTERM);
  // Puts the thread's mask back, so that later tests do not run with TERM blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(ChildProcessTest, DestructionKillsTheChild) {
  int pid = 0;
  {
    ChildProcess child({"sleep", "1000"});
    pid = child.pid();
    // Signal 0 delivers nothing and only checks that the process exists. It succeeds for a zombie
    // too, so the failure after the block shows that the child was reaped as well as killed.
    ASSERT_EQ(kill(pid, 0), 0);
  }
  // Killed and reaped: the id names no process any more.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace rowcast::testing
