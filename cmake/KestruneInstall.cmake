# Install rules, the CMake package, the pkg-config file and the Debian packages.
# Components: dev (headers, static library or shared-library link, package
# files), runtime (the shared library), tool (kestrune-dat, its manual pages
# and its bash completion), python (the kestrune_dat package, when built). The
# C interface (kestrune_dat.h, kestrune_dat_c) goes with the C++ library.
include(CMakePackageConfigHelpers)

set(KESTRUNE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrune_dat)

# A static kestrune_dat needs its helper libraries at link time; a shared one
# carries them inside, and installing them too would let a program link both.
set(KESTRUNE_INSTALL_TARGETS kestrune_dat kestrune_dat_c)
if(NOT BUILD_SHARED_LIBS)
  list(APPEND KESTRUNE_INSTALL_TARGETS kestrune_binread kestrune_base kestrune_text_encoding)
endif()
install(TARGETS ${KESTRUNE_INSTALL_TARGETS}
  EXPORT kestrune_datTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(dir crates/base/include crates/text-encoding/include crates/binread/include crates/kestrune-dat/include
            ${PROJECT_BINARY_DIR}/crates/kestrune-dat/include)
  if(NOT IS_ABSOLUTE ${dir})
    set(dir ${PROJECT_SOURCE_DIR}/${dir})
  endif()
  # location.hpp is the source tree's own programs' (kestrune::dat_location).
  install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
          FILES_MATCHING PATTERN "*.hpp" PATTERN "location.hpp" EXCLUDE)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/crates/kestrune-dat-c/include/kestrune_dat.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT kestrune_datTargets NAMESPACE kestrune:: DESTINATION ${KESTRUNE_CMAKE_DIR} COMPONENT dev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kestrune_datConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kestrune_datConfig.cmake INSTALL_DESTINATION ${KESTRUNE_CMAKE_DIR})
# Before 1.0.0 a minor version may change the interface: 0.4 accepts 0.4.x
# only, as the SONAME says (KESTRUNE_SOVERSION).
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(KESTRUNE_COMPATIBILITY SameMinorVersion)
else()
  set(KESTRUNE_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrune_datConfigVersion.cmake
  COMPATIBILITY ${KESTRUNE_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/kestrune_datConfig.cmake ${PROJECT_BINARY_DIR}/kestrune_datConfigVersion.cmake
  DESTINATION ${KESTRUNE_CMAKE_DIR} COMPONENT dev)

# A static library needs its helpers on the link line too.
if(BUILD_SHARED_LIBS)
  set(KESTRUNE_PC_LIBS "-lkestrune_dat")
else()
  set(KESTRUNE_PC_LIBS "-lkestrune_dat -lkestrune_binread -lkestrune_base -lkestrune_text_encoding")
endif()
# The .pc file finds the prefix from its own folder, so that it holds wherever
# the files land (CPack packages for /usr what was configured for /usr/local)
# and for a library folder of any depth (lib/x86_64-linux-gnu under /usr).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KESTRUNE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KESTRUNE_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" KESTRUNE_PC_UP "${KESTRUNE_PC_UP}")
  set(KESTRUNE_PC_PREFIX "\${pcfiledir}/${KESTRUNE_PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KESTRUNE_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KESTRUNE_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrune_dat.pc.in ${PROJECT_BINARY_DIR}/kestrune_dat.pc @ONLY)
# The C interface's: a static one also needs the C++ runtime, which a C
# compiler does not link by itself.
if(BUILD_SHARED_LIBS)
  set(KESTRUNE_PC_C_LIBS "-lkestrune_dat_c")
else()
  set(KESTRUNE_PC_C_LIBS "-lkestrune_dat_c ${KESTRUNE_PC_LIBS} -lstdc++ -lm")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrune_dat_c.pc.in ${PROJECT_BINARY_DIR}/kestrune_dat_c.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrune_dat.pc ${PROJECT_BINARY_DIR}/kestrune_dat_c.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)

if(KESTRUNE_TOOLS)
  install(TARGETS kestrune-dat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  # What kestrune-dat serve runs: the tool with the explorer's server built in.
  if(TARGET kestrune-dat-serve)
    install(TARGETS kestrune-dat-serve RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kestrune-dat COMPONENT tool)
  endif()
  # The completion script where bash-completion looks it up by command name.
  install(FILES ${KESTRUNE_DAT_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          COMPONENT tool)
  # The manual pages the build wrote (crates/kestrune-dat-tool), when help2man
  # is there: kestrune-dat.1 and one a command.
  if(TARGET kestrune_dat_manual)
    install(DIRECTORY ${KESTRUNE_DAT_MAN_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool
            FILES_MATCHING PATTERN "*.1")
  endif()
endif()

# Debian packages: cpack -G DEB in the build folder.
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR "The kestrune developers")
set(CPACK_PACKAGE_CONTACT "kestrune developers <kestrune@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkestrune-dat-dev)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkestrune-dat${KESTRUNE_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kestrune-dat)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
# Each package depends on what its binaries load, as dpkg-shlibdeps (dpkg-dev)
# reads it from them; the libraries built here are found in the build folder
# and named by hand (the runtime package, at this very version).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/crates/kestrune-dat
                                                ${PROJECT_BINARY_DIR}/crates/kestrune-dat-c)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libstdc++-12-dev")
# mount unmounts through fusermount3, a program dpkg-shlibdeps cannot see.
set(KESTRUNE_DEB_TOOL_PROGRAMS "")
if(KESTRUNE_DAT_MOUNT)
  set(KESTRUNE_DEB_TOOL_PROGRAMS ", fuse3")
endif()
# The Python package, for Debian's python3 of the version it was built for.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kestrune-dat)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
if(TARGET kestrune_dat_python)
  math(EXPR KESTRUNE_PYTHON_NEXT_MINOR "${Python_VERSION_MINOR} + 1")
  set(KESTRUNE_DEB_PYTHON
      "python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}), python3 (<< ${Python_VERSION_MAJOR}.${KESTRUNE_PYTHON_NEXT_MINOR})")
  set(KESTRUNE_CPACK_PYTHON python)
endif()
if(BUILD_SHARED_LIBS)
  set(CPACK_COMPONENTS_ALL runtime dev tool ${KESTRUNE_CPACK_PYTHON})
  set(KESTRUNE_DEB_RUNTIME "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${KESTRUNE_DEB_RUNTIME}, ${KESTRUNE_DEB_PYTHON}")
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${KESTRUNE_DEB_RUNTIME}, libstdc++-12-dev")
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${KESTRUNE_DEB_RUNTIME}${KESTRUNE_DEB_TOOL_PROGRAMS}")
else()
  set(CPACK_COMPONENTS_ALL dev tool ${KESTRUNE_CPACK_PYTHON})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${KESTRUNE_DEB_PYTHON}")
  if(KESTRUNE_DEB_TOOL_PROGRAMS)
    string(SUBSTRING "${KESTRUNE_DEB_TOOL_PROGRAMS}" 2 -1 CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS)
  endif()
endif()
include(CPack)
