// Captures what the process writes to standard output or standard error
// (the file descriptor, so C stdio and direct writes alike) while in scope.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <string>

class fd_capture {
 public:
  explicit fd_capture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  ~fd_capture() { restore(); }

  // Stops capturing and returns everything written meanwhile.
  std::string text() {
    restore();
    std::string s;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  FILE* file_;
};
