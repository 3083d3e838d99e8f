# platform/ for Windows: each interface with Windows' own API.
corvane_library(corvane_platform
  SOURCES
    sys_error.cpp
    paths_windows.cpp
    file_security_windows.cpp
  DEPS corvane_storage fmt::fmt)
# The known folders: SHGetKnownFolderPath (shell32), their identifiers (uuid), CoTaskMemFree (ole32).
target_link_libraries(corvane_platform PUBLIC shell32 ole32 uuid)

corvane_test(platform_tests LABEL platform
  SOURCES
    paths_test.cpp
    file_security_test.cpp
  DEPS corvane_platform)
