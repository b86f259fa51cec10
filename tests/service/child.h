// Helpers of the service layer's tests: environment settings that undo
// themselves, and checks inside child processes.
//
// Much of the layer runs once per process (the memory manager's set-up, the
// verbose switch, the cleanup registry filling up), so those cases run in a
// child: a death test in the "threadsafe" style, which starts the test
// program afresh and runs only that test up to the child's statement. The
// child reports with its exit status; a failed check prints its line on
// standard error, which the parent shows.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Failed checks of the running child.
extern int g_child_failures;

#define CHILD_CHECK(cond)                                                          \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_child_failures;                                                          \
    }                                                                              \
  } while (0)

// Ends the child: status 0 when every check held, 1 otherwise.
[[noreturn]] void child_done();

template <class F>
void run_in_child(F body) {
  body();
  child_done();
}

// Runs the body in a fresh process and expects every check of it to hold.
#define EXPECT_IN_CHILD(...) \
  EXPECT_EXIT(run_in_child([&] { __VA_ARGS__; }), ::testing::ExitedWithCode(0), "")
