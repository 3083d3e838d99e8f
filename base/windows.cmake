# base/ for Windows: the portable sources, and Windows' own facilities where Linux has a library
# or a system call.
corvane_library(corvane_base
  SOURCES
    result.h
    json.cpp
    text.cpp
    base64.cpp
    runtime.cpp gate.cpp clock.cpp
    process_table.cpp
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
  DEPS corvane_base)
