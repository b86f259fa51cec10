// Environment reader, the single exit path, the load-time constructor's work
// and the cleanup registry.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "service/internal.h"
#include "service/service.h"
#include "service/spinlock.h"

namespace {

// While this is positive, env_read sees only the names in kRestrictedNames; every other name reads
// as unset.
int32_t g_restricted = 0;
exit_hook_t g_exit_hook = nullptr;
char g_working_directory[4096];

constexpr const char* kRestrictedNames[] = {"WEF_BLAS_COMPUTE_MODE", "TRQ_LD_LIBRARY_PATH", "LD_LIBRARY_PATH",
                                            "ZNKROOT", "LANG"};

bool name_allowed(const char* name) {
  for (const char* allowed : kRestrictedNames)
    if (std::strcmp(name, allowed) == 0) return true;
  return false;
}

constexpr int32_t kCleanupSlots = 32;
struct cleanup_entry_t {
  cleanup_fn_t fn;
  void* arg;
};
cleanup_entry_t g_cleanup[kCleanupSlots];
int32_t g_cleanup_count = 0;
spin_word_t g_cleanup_register_lock{0};
spin_word_t g_cleanup_run_lock{0};

}  // namespace

// Same return rule as the plain reader: the length when copied, 0 when unset or filtered out, and
// minus the length when the value does not fit.
int32_t env_read(const char* name, char* buf, int32_t size) {
  const char* value = (g_restricted > 0 && !name_allowed(name)) ? nullptr : std::getenv(name);
  if (!value) {
    if (size > 0) buf[0] = 0;
    return 0;
  }
  const auto len = static_cast<int32_t>(strnlen_s(value, kStringLimit));
  if (len < size) {
    // The copy bound stays within the string limit, so a buffer above 4096
    // bytes still takes every value that fits; a value that is refused is
    // never reported as copied.
    const uint64_t bound = static_cast<uint64_t>(size) < kStringLimit ? size : kStringLimit;
    if (strncpy_s(buf, bound, value, bound) == kStrOk) return len;
  }
  if (size > 0) buf[0] = 0;
  return -len;
}

int32_t env_restricted_get() { return g_restricted; }
void env_restricted_set(int32_t mode) { g_restricted = mode; }

// With a hook installed, its result is returned. Without one, the process exits and the call never
// returns.
int32_t service_exit(int32_t status) {
  if (g_exit_hook) return g_exit_hook(status);
  std::exit(status);
}

void set_exit_hook(exit_hook_t hook) { g_exit_hook = hook; }

// Records the working directory with a trailing slash. The slash is added only up to 4094
// characters, which leaves room for it and the terminator in 4096 bytes. If getcwd fails, row 1
// goes to stderr with the library's file name from dladdr, and the process exits with
// kExitLoadFailed.
void load_time_init() {
  Dl_info info;
  std::memset(&info, 0, sizeof info);
  dladdr(reinterpret_cast<void*>(&load_time_init), &info);
  if (getcwd(g_working_directory, sizeof g_working_directory)) {
    if (strnlen_s(g_working_directory, sizeof g_working_directory) <= 4094)
      strncat_s(g_working_directory, sizeof g_working_directory, "/", 1);
    return;
  }
  g_working_directory[0] = 0;
  catalogue_print(1, 1, 1, info.dli_fname ? info.dli_fname : "");
  service_exit(kExitLoadFailed);
}

const char* load_time_directory() { return g_working_directory; }

// The registry holds 32 pairs. Registering a 33rd calls service_exit, and the pair is not stored.
int32_t cleanup_register(cleanup_fn_t fn, void* arg) {
  spin_lock(&g_cleanup_register_lock);
  if (g_cleanup_count >= kCleanupSlots) {
    spin_unlock(&g_cleanup_register_lock);
    // Only an exit hook returns from here; the pair is not stored.
    return service_exit(kExitRegistryFull), kExitRegistryFull;
  }
  g_cleanup[g_cleanup_count++] = {fn, arg};
  spin_unlock(&g_cleanup_register_lock);
  return 0;
}

// Runs the pairs newest first, removing each one before calling it, and leaves the registry empty.
int32_t cleanup_run_all() {
  spin_guard g(&g_cleanup_run_lock);
  while (g_cleanup_count != 0) {
    --g_cleanup_count;
    g_cleanup[g_cleanup_count].fn(g_cleanup[g_cleanup_count].arg);
  }
  return 0;
}

int32_t cleanup_count() { return g_cleanup_count; }
