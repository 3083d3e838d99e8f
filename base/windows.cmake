# base/ for Windows: the portable sources, and Windows' own facilities where Linux has a library
# or a system call (CNG for the cipher seam and the generator, IdnToAscii for international domain
# names, the system's icu.dll for character classes). process.cpp has a Windows source of its own.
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
    process_table.cpp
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
  DEPS corvane_base Boost::headers)
