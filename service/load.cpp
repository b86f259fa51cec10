// The load-time constructor. It lives in an object library linked straight
// into the executable: a constructor in a static library would be dropped,
// since nothing refers to it.
#include "service/service.h"

__attribute__((constructor)) static void service_load_time() { load_time_init(); }
