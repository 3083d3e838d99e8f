# Writes the service component manifest source:
#   cmake -DCOMPONENTS=<name=file|name=sha256:hex|...> -DOUT=<file.cpp> -P component_manifest.cmake
# Each component's digest is the SHA-256 of its file as built (or the digest given for a file
# shipped from another build); a file that is not there gets a digest no file has, so an
# unrecorded component is never run unchecked.
string(REPLACE "|" ";" components "${COMPONENTS}")
set(members "")
foreach(component IN LISTS components)
  string(FIND "${component}" "=" split)
  string(SUBSTRING "${component}" 0 ${split} name)
  math(EXPR rest "${split} + 1")
  string(SUBSTRING "${component}" ${rest} -1 file)
  if(file MATCHES "^sha256:")
    string(SUBSTRING "${file}" 7 -1 digest)
    string(TOLOWER "${digest}" digest)
  elseif(file AND EXISTS "${file}")
    file(SHA256 "${file}" digest)
  else()
    string(REPEAT "0" 64 digest)
  endif()
  if(members)
    string(APPEND members ",")
  endif()
  string(APPEND members "\"${name}\":\"${digest}\"")
endforeach()
set(content "// Generated at build time from the shipped service components; do not edit.
#include \"engine/legacy_cleanup.h\"

namespace engine {

std::string_view service_component_manifest_text() {
  return R\"({${members}})\";
}

}  // namespace engine
")
# Rewritten only when it changes, so unchanged components rebuild nothing.
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${content}" @ONLY)
