// Owner of a Win32 handle for the updater's Windows platform files: closes it
// when the owner goes out of scope. Null and INVALID_HANDLE_VALUE mean none.
#pragma once

#include <windows.h>

namespace kestrovan::updater {

class ScopedHandle {
  public:
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ~ScopedHandle() {
        if (valid())
            CloseHandle(handle_);
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

}  // namespace kestrovan::updater
