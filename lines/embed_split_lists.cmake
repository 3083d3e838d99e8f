# Writes OUT: a source file holding the built-in split lists of DIR as string literals.
# cmake -DDIR=<lists folder> -DOUT=<file.cpp> -P embed_split_lists.cmake
set(delimiter "corvane_list")
set(body "// Generated from lines/data/split-lists by lines/embed_split_lists.cmake; do not edit.\n")
string(APPEND body "#include \"lines/split_list_data.h\"\n\nnamespace lines {\n")
foreach(pair "proxy_domains_text:proxy-domains.txt" "direct_domains_text:direct-domains.txt"
             "local_ip_ranges_text:cn-ip-ranges.txt")
  string(REPLACE ":" ";" parts "${pair}")
  list(GET parts 0 function)
  list(GET parts 1 file)
  file(READ "${DIR}/${file}" text)
  string(FIND "${text}" ")${delimiter}" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the literal's delimiter")
  endif()
  string(APPEND body "\nstd::string_view embedded_${function}() {\n"
                     "  static constexpr std::string_view kText = R\"${delimiter}(${text})${delimiter}\";\n"
                     "  return kText;\n}\n")
endforeach()
string(APPEND body "\n}  // namespace lines\n")
# Rewrite only on change, so an unchanged list does not rebuild what depends on it.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${body}")
