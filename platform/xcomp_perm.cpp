/*
 * Sends the two extended-state permission requests to the arch_prctl system call. While
 * KRT_xcomp_simulate has a script installed, they go to that script instead, which logs each call
 * and returns its scripted answers.
 */
#include "platform/xcomp_perm.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

KRT_xcomp_script_t* g_script = nullptr;

void record(int32_t code, uint64_t feature) {
  // Only the first 8 calls are stored, but ncalls keeps counting past that.
  if (g_script->ncalls < 8) g_script->calls[g_script->ncalls] = {code, feature};
  ++g_script->ncalls;
}

}  // namespace

int64_t KRT_xcomp_perm_get(uint64_t* word) {
  if (g_script) {
    record(KRT_ARCH_GET_XCOMP_PERM, 0);
    if (g_script->get_result == 0) *word = g_script->permitted;
    return g_script->get_result;
  }
  return syscall(SYS_arch_prctl, KRT_ARCH_GET_XCOMP_PERM, word);
}

int64_t KRT_xcomp_perm_request(uint32_t feature) {
  if (g_script) {
    record(KRT_ARCH_REQ_XCOMP_PERM, feature);
    if (g_script->request_result == 0) g_script->permitted |= uint64_t{1} << feature;
    return g_script->request_result;
  }
  return syscall(SYS_arch_prctl, KRT_ARCH_REQ_XCOMP_PERM, static_cast<unsigned long>(feature));
}

void KRT_xcomp_simulate(KRT_xcomp_script_t* script) { g_script = script; }
