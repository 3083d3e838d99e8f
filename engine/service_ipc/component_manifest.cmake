# Writes the component manifest source: cmake -DDIR=<dir holding the components> -DOUT=<file.cpp>
# [-DSWEEP_SHA256=<hex>] -P component_manifest.cmake. Each digest is the SHA-256 of the file of
# that name in DIR; a component that is not there gets a digest no file has, so it never passes.
set(names stale-service-sweep.exe pelk-service-install.exe pelk-service-uninstall.exe pelk-service.exe)
set(members "")
foreach(name IN LISTS names)
  if(name STREQUAL "stale-service-sweep.exe" AND SWEEP_SHA256)
    string(TOLOWER "${SWEEP_SHA256}" digest)
  elseif(EXISTS "${DIR}/${name}")
    file(SHA256 "${DIR}/${name}" digest)
  else()
    string(REPEAT "0" 64 digest)
  endif()
  if(members)
    string(APPEND members ",")
  endif()
  string(APPEND members "\\\"${name}\\\":\\\"${digest}\\\"")
endforeach()
set(content "// Generated at build time from the shipped service components; do not edit.
#include \"engine/service_ipc/components.h\"

namespace engine::service_ipc {

std::string_view component_manifest_text() { return \"{${members}}\"; }

}  // namespace engine::service_ipc
")
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${content}" @ONLY)
