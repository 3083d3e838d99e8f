# base/ for Windows: the portable sources, and Windows' own facilities where Linux has a library
# or a system call.
corvane_library(corvane_base
  SOURCES
    result.h
    json.cpp
    text.cpp
    base64.cpp
    runtime.cpp gate.cpp clock.cpp
    process_windows.cpp process_table_windows.cpp
    win32.cpp
  DEPS
    Threads::Threads
    fmt::fmt
    nlohmann_json::nlohmann_json
    Boost::headers)

corvane_test(base_tests LABEL base
  SOURCES
    result_test.cpp
    json_test.cpp
    base64_test.cpp
    process_test.cpp
  DEPS corvane_base shell32)

# The program the process cases start, where there is no /bin/sh; it sits beside the tests.
add_executable(process_helper process_helper_windows_main.cpp)
target_link_libraries(process_helper PRIVATE corvane_options)
add_dependencies(base_tests process_helper)
