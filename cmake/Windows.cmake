# What the Windows variant takes from the build machine. Debian ships no MinGW builds of the
# project's libraries, so the header-only ones are used as headers (their include folders staged
# on their own, never the whole /usr/include with the Linux C library's headers), GoogleTest is
# built from Debian's source package, and what remains (OpenSSL, ICU, libidn2) has Windows' own
# facilities behind the project's seams instead.
set(CORVANE_WINDOWS_INCLUDE ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${CORVANE_WINDOWS_INCLUDE})
foreach(dir fmt nlohmann boost)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "the Windows variant needs the headers in /usr/include/${dir} (scripts/setup)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${CORVANE_WINDOWS_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_library(fmt_headers INTERFACE)
target_include_directories(fmt_headers SYSTEM INTERFACE ${CORVANE_WINDOWS_INCLUDE})
target_compile_definitions(fmt_headers INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS fmt_headers)
add_library(fmt::fmt-header-only ALIAS fmt_headers)
add_library(nlohmann_json_headers INTERFACE)
target_include_directories(nlohmann_json_headers SYSTEM INTERFACE ${CORVANE_WINDOWS_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json_headers)
add_library(boost_headers INTERFACE)
target_include_directories(boost_headers SYSTEM INTERFACE ${CORVANE_WINDOWS_INCLUDE})
target_link_libraries(boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS boost_headers)

set(CORVANE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian: googletest)")
if(NOT EXISTS ${CORVANE_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "the Windows variant builds GoogleTest from ${CORVANE_GOOGLETEST_SOURCE} (scripts/setup)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${CORVANE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(target gtest gtest_main gmock gmock_main)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_compile_options(${target} PRIVATE -w)
endforeach()

# Programs carry their C and C++ runtimes, so Wine needs no MinGW libraries beside them; Windows 10
# is the oldest system the client supports. LLVM's linker, which reads MinGW's objects and
# archives, links them in a fraction of GNU ld's time.
add_link_options(-static -fuse-ld=lld)
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
