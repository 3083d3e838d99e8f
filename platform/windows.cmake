# platform/ for Windows: each interface with Windows' own API.
corvane_library(corvane_platform
  SOURCES
    sys_error.cpp
    winsock_windows.cpp
    addresses.cpp
    sockets_windows.cpp
    named_pipe_windows.cpp
    network_inventory_windows.cpp
    route_table_format.cpp
    threads_windows.cpp
    heap_windows.cpp
    resident_memory_windows.cpp
  DEPS corvane_base fmt::fmt nlohmann_json::nlohmann_json)
target_link_libraries(corvane_platform PUBLIC ws2_32 iphlpapi psapi advapi32)

corvane_test(platform_tests LABEL platform
  SOURCES
    addresses_test.cpp
    sockets_test.cpp
    named_pipe_test.cpp
    named_pipe_windows_test.cpp
    network_inventory_windows_test.cpp
    route_table_format_test.cpp
    threads_test.cpp
    heap_windows_test.cpp
    resident_memory_system_test.cpp
  DEPS corvane_platform)

# The pipe server of the tests that need one in another process.
add_executable(named_pipe_server named_pipe_server_windows_main.cpp)
target_link_libraries(named_pipe_server PRIVATE corvane_platform)
add_dependencies(platform_tests named_pipe_server)
target_compile_definitions(platform_tests PRIVATE
  CORVANE_NAMED_PIPE_SERVER="$<TARGET_FILE:named_pipe_server>")
