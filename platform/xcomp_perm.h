// Extended-state permission: the arch_prctl requests for dynamically enabled
// register state (the AMX tile data) go through here, so that tests can
// script the kernel's answers and see which requests were made.
#pragma once
#include <cstdint>

constexpr int32_t KRT_ARCH_GET_XCOMP_PERM = 0x1022;
constexpr int32_t KRT_ARCH_REQ_XCOMP_PERM = 0x1023;
constexpr uint32_t KRT_XFEATURE_XTILEDATA = 18;

// arch_prctl(ARCH_GET_XCOMP_PERM): stores the permitted feature bits into
// *word; returns the system call's result (0 on success).
int64_t KRT_xcomp_perm_get(uint64_t* word);

// arch_prctl(ARCH_REQ_XCOMP_PERM, feature): returns the system call's result.
int64_t KRT_xcomp_perm_request(uint32_t feature);

// Test seam: a scripted kernel. `get_result` and `request_result` are the
// answers of the two calls; `permitted` is the word a successful get reports,
// and a successful request adds its feature bit to it. Every call made while
// the script is installed is appended to `calls` (up to 8; `ncalls` counts
// them all).
struct KRT_xcomp_call_t {
  int32_t code;      // KRT_ARCH_GET_XCOMP_PERM or KRT_ARCH_REQ_XCOMP_PERM
  uint64_t feature;  // the request's feature, 0 for a get
};
struct KRT_xcomp_script_t {
  int64_t get_result;
  int64_t request_result;
  uint64_t permitted;
  KRT_xcomp_call_t calls[8];
  int32_t ncalls;
};

// Installs a script (null restores the real system call). The script must
// outlive its installation. Not thread-safe: install before threads run.
void KRT_xcomp_simulate(KRT_xcomp_script_t* script);
