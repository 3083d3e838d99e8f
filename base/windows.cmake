# base/ for Windows: the portable sources, and Windows' own facilities where Linux has a library
# or a system call (CNG for the cipher seam and the generator, IdnToAscii for international domain
# names, the system's icu.dll for character classes, CreateProcessW and job objects for processes).
corvane_library(corvane_base
  SOURCES
    result.h
    fs_windows.cpp
    json.cpp
    text.cpp text_classes_windows.cpp
    base64.cpp
    url.cpp idn_windows.cpp
    lock.h
    random.cpp
    runtime.cpp gate.cpp clock.cpp
    cipher_windows.cpp
    tenant.cpp
    process_windows.cpp process_table_windows.cpp
    win32.cpp
  DEPS
    Threads::Threads
    fmt::fmt
    nlohmann_json::nlohmann_json
    Boost::headers
    bcrypt normaliz ws2_32)

corvane_test(base_tests LABEL base
  SOURCES
    result_test.cpp fs_test.cpp
    json_test.cpp
    text_test.cpp
    base64_test.cpp
    url_test.cpp
    lock_test.cpp
    random_test.cpp
    runtime_test.cpp gate_test.cpp
    cipher_test.cpp
    http_read_test.cpp
    win32_test.cpp
    process_test.cpp
  DEPS corvane_base Boost::headers shell32)

# The program the process cases start, where there is no /bin/sh; it sits beside the tests.
add_executable(process_helper process_helper_windows_main.cpp)
target_link_libraries(process_helper PRIVATE corvane_options)
add_dependencies(base_tests process_helper)
