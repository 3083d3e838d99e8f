# storage/ for Windows.
corvane_library(corvane_storage
  SOURCES
    windows_files.cpp
    atomic_file_windows.cpp
    atomic_write_hook.cpp
    files_windows.cpp
    local_key.cpp
    private_store.cpp
  DEPS corvane_base fmt::fmt)
target_link_libraries(corvane_storage PUBLIC advapi32)

corvane_test(storage_tests LABEL storage
  SOURCES
    atomic_file_test.cpp
    files_test.cpp
    private_store_test.cpp
  DEPS corvane_storage)
