#pragma once
// COM for the calling thread while the shell starts a program: the shell may hand the start to
// extensions that COM activates. Left as it was when the thread already had another apartment.
#include <objbase.h>

namespace platform {

class ComScope {
 public:
  ComScope() : initialized_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComScope() {
    if (initialized_) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool initialized_;
};

}  // namespace platform
