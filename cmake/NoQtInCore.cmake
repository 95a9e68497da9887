# The shared core is plain C++: fail the configure step when a source file under
# common/ (outside its Qt layer) includes a Qt header.
function(kestrova_check_no_qt dir)
  file(GLOB_RECURSE core_sources "${dir}/*.h" "${dir}/*.cpp")
  foreach(f IN LISTS core_sources)
    if(f MATCHES "/common/qt/")
      continue()
    endif()
    file(STRINGS "${f}" hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](Q[A-Za-z]+|Qt[A-Za-z]*/)")
    if(hits)
      message(FATAL_ERROR "Qt header included by the plain core: ${f}: ${hits}")
    endif()
  endforeach()
endfunction()
