# Run by CPack once the package's files are staged, before the package is
# made (CPACK_PRE_BUILD_SCRIPTS). A program linked whole (static-pie) carries
# the terminfo reader of ncurses inside it, which lintian reports as an
# embedded library, and, being position-independent with no library to name,
# as a shared library without its prerequisites: the package says why, in
# its lintian overrides. A program
# that links the shared libraries needs no such word (dpkg-shlibdeps makes
# its dependencies on them).
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/qav-install")
foreach(program ${programs})
  execute_process(COMMAND readelf -d "${program}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "readelf cannot read ${program}")
  endif()
  if(NOT dynamic MATCHES "\\(NEEDED\\)")
    get_filename_component(bin "${program}" DIRECTORY)
    get_filename_component(prefix "${bin}" DIRECTORY)
    file(WRITE "${prefix}/share/lintian/overrides/qav-install"
         "# Linked whole on purpose, so that it starts without the dynamic linker;\n"
         "# ncurses' terminfo reader is linked in from libtinfo.a.\n"
         "qav-install: embedded-library ncurses [usr/bin/qav-install]\n"
         "# A position-independent program with no shared library to name, not a\n"
         "# shared library.\n"
         "qav-install: shared-library-lacks-prerequisites [usr/bin/qav-install]\n")
  endif()
endforeach()
