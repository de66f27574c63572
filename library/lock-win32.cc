#include <windows.h>

#include "lock.h"

namespace {

SRWLOCK library_lock = SRWLOCK_INIT;

}  // namespace

void LockLibrary() { AcquireSRWLockExclusive(&library_lock); }

void UnlockLibrary() { ReleaseSRWLockExclusive(&library_lock); }
