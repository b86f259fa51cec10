/*
 * Storage for the one process-wide record; being a global, it starts zeroed.
 */
#include "base/global.h"

KRT_global_t KRT_global;
