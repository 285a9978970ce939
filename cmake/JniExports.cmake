# jni_library_exports(<target> [<symbol>...])
# A JNI library exports its natives (Java_*), JNI_OnLoad/JNI_OnUnload and the extra symbols named
# here, nothing else: several bridges load into one virtual machine, and each keeps its own `debug`,
# log routine and records to itself.
function(jni_library_exports target)
  set(_script ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map)
  # Each name ends with a semicolon in the script; built as text, since a CMake list would take
  # those semicolons for its own separators.
  string(ASCII 59 _semicolon)
  set(_globals_text "")
  foreach(sym Java_* JNI_OnLoad JNI_OnUnload ${ARGN})
    string(APPEND _globals_text "${sym}${_semicolon} ")
  endforeach()
  file(WRITE ${_script} "{\n  global: ${_globals_text}\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${_script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_script})
endfunction()
