# platform/ for Windows: each interface with Windows' own API.
corvane_library(corvane_platform
  SOURCES
    sys_error.cpp
    registry_value.cpp
    registry_windows.cpp
    service_manager_windows.cpp
    locks.cpp
    locks_windows.cpp
    single_instance_windows.cpp
    child_processes_windows.cpp
    elevation_windows.cpp
    installer_launch_windows.cpp
    system_programs_windows.cpp system_program_runs.cpp
    tree_removal_windows.cpp
    paths_windows.cpp
    file_security_windows.cpp
    winsock_windows.cpp
    addresses.cpp
    sockets_windows.cpp
    named_pipe_windows.cpp
    overlapped_windows.cpp
    network_inventory_windows.cpp
    route_table_format.cpp
    threads_windows.cpp
    heap_windows.cpp
    resident_memory_windows.cpp
    system_windows.cpp
  DEPS corvane_storage fmt::fmt nlohmann_json::nlohmann_json
    advapi32 wininet shell32 ole32 uuid ntdll ws2_32 iphlpapi psapi)

# The contract suites run each interface's Windows implementation beside its fake.
corvane_test(platform_tests LABEL platform
  SOURCES
    registry_contract_test.cpp
    registry_windows_test.cpp
    service_manager_contract_test.cpp
    service_manager_windows_test.cpp
    locks_contract_test.cpp
    locks_windows_test.cpp
    single_instance_test.cpp
    single_instance_windows_test.cpp
    child_processes_test.cpp
    elevation_test.cpp
    installer_launch_windows_test.cpp
    system_programs_windows_test.cpp
    tree_removal_windows_test.cpp
    paths_test.cpp
    file_security_test.cpp
    addresses_test.cpp
    sockets_test.cpp
    named_pipe_test.cpp
    named_pipe_windows_test.cpp
    network_inventory_windows_test.cpp
    route_table_format_test.cpp
    threads_test.cpp
    heap_windows_test.cpp
    resident_memory_system_test.cpp
    system_test.cpp
  DEPS corvane_platform)

# The program the process cases start (there is no /bin/sh); it sits beside the tests.
add_executable(platform_test_helper test_helper_windows_main.cpp)
target_link_libraries(platform_test_helper PRIVATE corvane_options corvane_platform)
add_dependencies(platform_tests platform_test_helper)

# The process that holds a lock while the locks' test tries the same file.
add_executable(lock_holder testing/lock_holder_main.cpp)
target_link_libraries(lock_holder PRIVATE corvane_platform)
target_link_options(lock_holder PRIVATE -municode)
add_dependencies(platform_tests lock_holder)

# The service the service manager's test starts through the service control manager.
add_executable(service_host testing/service_host_main.cpp)
target_link_libraries(service_host PRIVATE corvane_platform)
target_link_options(service_host PRIVATE -municode)
add_dependencies(platform_tests service_host)

# The pipe server of the tests that need one in another process.
add_executable(named_pipe_server named_pipe_server_windows_main.cpp)
target_link_libraries(named_pipe_server PRIVATE corvane_platform)
add_dependencies(platform_tests named_pipe_server)
target_compile_definitions(platform_tests PRIVATE
  CORVANE_NAMED_PIPE_SERVER="$<TARGET_FILE:named_pipe_server>")
