# platform/ for Windows: each interface with Windows' own API.
corvane_library(corvane_platform
  SOURCES
    sys_error.cpp
    child_processes_windows.cpp
    elevation_windows.cpp
    installer_launch_windows.cpp
    system_programs_windows.cpp system_program_runs.cpp
    tree_removal_windows.cpp
  DEPS corvane_base fmt::fmt shell32 advapi32 ole32 ntdll)

corvane_test(platform_tests LABEL platform
  SOURCES
    child_processes_test.cpp
    elevation_test.cpp
    installer_launch_windows_test.cpp
    system_programs_windows_test.cpp
    tree_removal_windows_test.cpp
  DEPS corvane_platform)

# The program the cases start (there is no /bin/sh); it sits beside the tests.
add_executable(platform_test_helper test_helper_windows_main.cpp)
target_link_libraries(platform_test_helper PRIVATE corvane_options corvane_platform)
add_dependencies(platform_tests platform_test_helper)
