// One lock around the library's operations, so that an application may call
// them from any of its threads.
#pragma once

void LockLibrary();
void UnlockLibrary();

struct LibraryLock {
    LibraryLock() { LockLibrary(); }
    ~LibraryLock() { UnlockLibrary(); }
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;
};
