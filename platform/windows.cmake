# platform/ for Windows: each interface with Windows' own API.
corvane_library(corvane_platform
  SOURCES
    sys_error.cpp
    file_security_windows.cpp
  DEPS corvane_storage fmt::fmt)
