# Writes the kernel record list source: cmake -DKERNEL=<file or empty> -DDIGEST=<hex or empty>
# -DOUT=<file.cpp> -P kernel_record.cmake. The digest is DIGEST when given, else the SHA-256 of
# KERNEL; without either the record holds a digest no file has, so no kernel is run unchecked.
if(DIGEST)
  string(TOLOWER "${DIGEST}" digest)
elseif(KERNEL AND EXISTS "${KERNEL}")
  file(SHA256 "${KERNEL}" digest)
else()
  string(REPEAT "0" 64 digest)
endif()
string(LENGTH "${digest}" digest_length)
if(NOT digest_length EQUAL 64)
  message(FATAL_ERROR "kernel digest must be 64 hexadecimal digits: ${digest}")
endif()
set(content "// Generated at build time from the shipped kernel; do not edit.
#include \"engine/kernel_files.h\"

namespace engine {

std::string_view kernel_record_list_text() {
  return R\"([{\"id\":\"pelk\",\"sha256\":\"${digest}\",\"version\":\"0.1.0-dev\"}])\";
}

}  // namespace engine
")
# Rewritten only when it changes, so an unchanged kernel rebuilds nothing.
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${content}" @ONLY)
