/*
 * Tests the environment, exit, load-time and cleanup services. It covers env_read's length-coded
 * results and restricted mode, service_exit with or without a hook, and load_time_init recording
 * the working directory. It also covers a 32-entry cleanup registry that runs last-registered
 * first. Cases that end the process or rely on once-per-process state run in EXPECT_EXIT or
 * EXPECT_IN_CHILD children. The benchmark executable is started by fork and exec from a deleted
 * directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/internal.h"
#include "service/service.h"
#include "tests/service/child.h"

namespace {
constexpr const char* kVar = "KRT_SERVICE_TEST_VALUE";
}

// The value's length when copied, minus the length (buffer emptied) when
// not, 0 when unset or empty; a buffer of size 0 or below is never written.
TEST(EnvRead, ResultsTable) {
  struct Row {
    const char* what;
    int value_length;  // -1 unset
    int32_t size;
    int32_t result;
    bool copied;
  };
  // A value needs size - 1 characters or fewer to fit. For example, 256 characters in a 256-byte
  // buffer gives -256, because the terminator takes the last byte. Values longer than 4096
  // characters count as 4096.
  const Row rows[] = {
      {"fits", 3, 4, 3, true},
      {"size - 1 characters fit", 255, 256, 255, true},
      {"size characters do not", 256, 256, -256, false},
      {"one short", 3, 3, -3, false},
      {"empty value", 0, 4, 0, true},
      {"unset", -1, 4, 0, false},
      {"size 0", 3, 0, -3, false},
      {"negative size", 3, -5, -3, false},
      {"long value counts as 4096", 5000, 4096, -4096, false},
      {"4095 characters fill the limit", 4095, 4096, 4095, true},
      // Buffers above the string limit: what fits is copied, nothing else is
      // reported as copied.
      {"short value, large buffer", 3, 5000, 3, true},
      {"4095 characters, large buffer", 4095, 6000, 4095, true},
      {"4096 characters, large buffer", 4096, 5000, -4096, false},
      {"long value, large buffer", 5000, 6000, -4096, false},
  };
  for (const Row& r : rows) {
    const std::string value(r.value_length > 0 ? r.value_length : 0, 'v');
    ScopedEnv env(kVar, r.value_length < 0 ? nullptr : value.c_str());
    // The buffer is pre-filled with '#' to reveal writes; sizes of zero or below still get 16
    // bytes so buf[0] can be read.
    std::vector<char> buf(r.size > 0 ? r.size : 16, '#');
    EXPECT_EQ(env_read(kVar, buf.data(), r.size), r.result) << r.what;
    if (r.size <= 0)
      EXPECT_EQ(buf[0], '#') << r.what;
    else if (r.copied)
      EXPECT_EQ(std::string(buf.data()), value) << r.what;
    else
      EXPECT_EQ(buf[0], 0) << r.what;
  }
}

TEST(EnvRead, RestrictedModeReadsOnlyItsNames) {
  ScopedEnv lang("LANG", "C.UTF-8");
  ScopedEnv path("PATH", "/usr/bin");
  // Restricted mode is expected off at the start and is turned off again at the end.
  EXPECT_EQ(env_restricted_get(), 0);
  env_restricted_set(1);
  char buf[64];
  // In restricted mode LANG is still read, while PATH reads as unset: 0 with the buffer emptied.
  EXPECT_EQ(env_read("LANG", buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "C.UTF-8");
  std::strcpy(buf, "x");
  EXPECT_EQ(env_read("PATH", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  env_restricted_set(0);
  EXPECT_EQ(env_read("PATH", buf, sizeof buf), 8);
}

namespace {
int32_t g_hook_status = -1;
// Returning status + 100 shows that service_exit passes the hook's value back: 7 becomes 107.
int32_t returning_hook(int32_t status) {
  g_hook_status = status;
  return status + 100;
}
void say_at_exit() { std::fputs("exit handlers ran\n", stderr); }
}  // namespace

TEST(ExitPath, HookOrTheLibrarysExit) {
  set_exit_hook(returning_hook);
  EXPECT_EQ(service_exit(7), 107);
  EXPECT_EQ(g_hook_status, 7);
  set_exit_hook(nullptr);
  // Without a hook the process really exits with the given status, running atexit handlers.
  EXPECT_EXIT(
      {
        std::atexit(say_at_exit);
        service_exit(5);
      },
      ::testing::ExitedWithCode(5), "exit handlers ran");
}

namespace {

// Makes and enters a directory chain whose path has exactly `length`
// characters; returns the path ("" when it cannot be made).
std::string g_cwd_root;

// Directory parts are at most 200 characters, and a final part of 0 or 1 character is never left.
// For example, with 201 characters left after the slash, 201 - 200 = 1, so 100 is taken. That
// leaves 100 for a last part and reaches the length exactly.
std::string enter_directory_of_length(size_t length) {
  char root[] = "/tmp/krt_cwd_XXXXXX";
  if (!mkdtemp(root) || chdir(root) != 0) return "";
  g_cwd_root = root;
  char buf[4200];
  // Counting starts from getcwd's own path, so the length measures what load_time_init will see.
  if (!getcwd(buf, sizeof buf)) return "";
  std::string path = buf;
  while (path.size() < length) {
    size_t left = length - path.size() - 1;  // after the slash
    // Keep at least two characters for a last component.
    size_t part = left > 200 ? (left - 200 >= 2 ? 200 : 100) : left;
    // A gap of one character cannot be filled by a slash plus a name.
    if (part == 0) return "";
    const std::string name(part, 'd');
    if (mkdir(name.c_str(), 0700) != 0 || chdir(name.c_str()) != 0) return "";
    path += "/" + name;
  }
  return path;
}

}  // namespace

TEST(LoadTime, RecordsTheWorkingDirectoryWithASlash) {
  load_time_init();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The recorded directory ends with a slash.
  EXPECT_EQ(std::string(load_time_directory()), std::string(cwd) + "/");

  struct Row {
    size_t length;
    bool slash;
  };
  // A 4094-character path gets its slash, while a 4095-character path is recorded without one.
  const Row rows[] = {{4094, true}, {4095, false}};
  // Run in children because they change the working directory; the nested chain is removed with rm
  // -rf.
  for (const Row& r : rows)
    EXPECT_IN_CHILD({
      const std::string path = enter_directory_of_length(r.length);
      CHILD_CHECK(path.size() == r.length);
      load_time_init();
      CHILD_CHECK(std::string(load_time_directory()) == path + (r.slash ? "/" : ""));
      CHILD_CHECK(std::system(("rm -rf " + g_cwd_root).c_str()) == 0);
    });
}

// A deleted working directory makes load_time_init end the process with status 2 and the
// catalogue's "Cannot load" message naming the test program. Status 99 appears only if setup
// failed or the call returned.
TEST(LoadTime, DeletedWorkingDirectoryEndsWithStatus2) {
  EXPECT_EXIT(
      {
        char dir[] = "/tmp/krt_gone_XXXXXX";
        if (mkdtemp(dir) && chdir(dir) == 0 && rmdir(dir) == 0) load_time_init();
        std::_Exit(99);
      },
      ::testing::ExitedWithCode(2), "^Orvik Zenkor FATAL ERROR: Cannot load .*service_test\\.\n$");
}

namespace {

// status stays -1 when the pipes fail or the child does not exit normally.
struct ChildRun {
  std::string out, err;
  int status = -1;
};

std::string drain(int fd) {
  std::string s;
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, n);
  close(fd);
  return s;
}

// Starts the benchmark executable from a working directory deleted before.
ChildRun run_in_deleted_directory(const char* exe) {
  ChildRun run;
  int out[2], err[2];
  // Without both pipes no child is started.
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    char dir[] = "/tmp/krt_gone_XXXXXX";
    // Exit codes 98 and 97 mark failed setup or exec, distinct from the expected 2.
    if (!mkdtemp(dir) || chdir(dir) != 0 || rmdir(dir) != 0) _exit(98);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    execl(exe, exe, static_cast<char*>(nullptr));
    _exit(97);
  }
  // The parent closes the write ends so drain sees end of file once the child exits.
  close(out[1]);
  close(err[1]);
  run.out = drain(out[0]);
  run.err = drain(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

TEST(LoadTime, BenchmarkExecutableInDeletedDirectory) {
  const ChildRun run = run_in_deleted_directory(KRT_EXECUTABLE);
  EXPECT_EQ(run.status, 2);
  // The message must name the executable's path exactly as it was started.
  EXPECT_EQ(run.err, std::string("Orvik Zenkor FATAL ERROR: Cannot load ") + KRT_EXECUTABLE + ".\n");
  EXPECT_EQ(run.out, "");
}

namespace {
// Records each callback's argument in the order the callbacks run.
std::vector<intptr_t> g_ran;
void note(void* arg) { g_ran.push_back(reinterpret_cast<intptr_t>(arg)); }
int32_t g_registry_hook_status = -1;
int32_t registry_hook(int32_t status) {
  g_registry_hook_status = status;
  return 0;
}
void fill_registry() {
  // Fills the registry from its current count up to 32 entries, each tagged with its index.
  for (intptr_t i = cleanup_count(); i < 32; ++i) CHILD_CHECK(cleanup_register(note, reinterpret_cast<void*>(i)) == 0);
}
}  // namespace

TEST(CleanupRegistry, RunsLastRegisteredFirst) {
  // The registry runs entries in reverse, so the arguments come back 3, 2, 1, and running empties
  // it.
  EXPECT_IN_CHILD({
    const int32_t base = cleanup_count();
    for (intptr_t i = 1; i <= 3; ++i) CHILD_CHECK(cleanup_register(note, reinterpret_cast<void*>(i)) == 0);
    CHILD_CHECK(cleanup_count() == base + 3);
    CHILD_CHECK(cleanup_run_all() == 0);
    CHILD_CHECK(cleanup_count() == 0);
    CHILD_CHECK(g_ran.size() == 3 && g_ran[0] == 3 && g_ran[1] == 2 && g_ran[2] == 1);
  });
}

TEST(CleanupRegistry, ThirtyThirdRegistration) {
  // A 33rd registration with no hook ends the process with status 3. With a hook that returns, the
  // call returns 3 and the count stays 32. Index 31 then runs first.
  EXPECT_EXIT(
      {
        fill_registry();
        cleanup_register(note, nullptr);
        std::_Exit(99);
      },
      ::testing::ExitedWithCode(3), "");
  // With an exit hook that returns, the pair is refused and nothing is
  // stored past the table.
  EXPECT_IN_CHILD({
    fill_registry();
    set_exit_hook(registry_hook);
    CHILD_CHECK(cleanup_register(note, reinterpret_cast<void*>(99)) == 3);
    CHILD_CHECK(g_registry_hook_status == 3);
    CHILD_CHECK(cleanup_count() == 32);
    set_exit_hook(nullptr);
    cleanup_run_all();
    CHILD_CHECK(g_ran.size() >= 30 && g_ran.front() == 31);
  });
}
