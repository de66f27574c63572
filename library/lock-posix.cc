#include <pthread.h>

#include "lock.h"

namespace {

pthread_mutex_t library_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

void LockLibrary() { pthread_mutex_lock(&library_mutex); }

void UnlockLibrary() { pthread_mutex_unlock(&library_mutex); }
