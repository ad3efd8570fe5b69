# What `cmake --install` puts below the prefix besides the program (src/tamberlo installs it):
#   bin/                  the library's resource folder Sonwright_Sonwright.bundle, as the build
#                         made it, beside the installed programs, where the library looks for it
#   lib/                  the libraries of sonwright_add_library (static), libtextnorm.so with
#                         its versioned SONAME, the CMake package (cmake/Sonwright) and the
#                         pkg-config file of the text normalization library (pkgconfig/textnorm.pc)
#   include/              the headers as the sources include them: "sonwright/…", "platform/…",
#                         "coreml/…", "textnorm/nemo.h", "fastcluster/fastcluster.h"
# Included once every folder of src/ has made its targets. Only what the build made is
# installed, so installing after a build of the program alone (scripts/run) gives the program.
include(CMakePackageConfigHelpers)

get_property(sonwright_installed_libraries GLOBAL PROPERTY SONWRIGHT_LIBRARIES)
list(FILTER sonwright_installed_libraries EXCLUDE REGEX "^(tamberlo_|textnorm_grammar_)")
# A shared lib/ folder has room for one libplatform.a: the archives carry the library's name.
foreach(library IN LISTS sonwright_installed_libraries)
  if(NOT library MATCHES "^(sonwright|textnorm)")
    set_target_properties(${library} PROPERTIES OUTPUT_NAME sonwright_${library})
  endif()
endforeach()
install(TARGETS ${sonwright_installed_libraries} sonwright
  EXPORT SonwrightTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" OPTIONAL
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" OPTIONAL
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

install(DIRECTORY "${PROJECT_BINARY_DIR}/Sonwright_Sonwright.bundle" DESTINATION "${CMAKE_INSTALL_BINDIR}" OPTIONAL)

install(DIRECTORY src/platform src/coreml src/sonwright
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN "generator" EXCLUDE
  PATTERN "data" EXCLUDE)
install(FILES src/textnorm/nemo.h DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/textnorm")
install(FILES src/fastcluster/fastcluster.h DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/fastcluster")

# find_package(Sonwright CONFIG): the targets under their build names (Sonwright::sonwright_vad,
# Sonwright::sonwright for all of them) and the system libraries they link.
set(sonwright_package_dir "${CMAKE_INSTALL_LIBDIR}/cmake/Sonwright")
set(SONWRIGHT_BUNDLE_DIR "${CMAKE_INSTALL_BINDIR}/Sonwright_Sonwright.bundle")
install(EXPORT SonwrightTargets NAMESPACE Sonwright:: DESTINATION "${sonwright_package_dir}")
configure_package_config_file(cmake/SonwrightConfig.cmake.in "${PROJECT_BINARY_DIR}/SonwrightConfig.cmake"
  INSTALL_DESTINATION "${sonwright_package_dir}"
  PATH_VARS SONWRIGHT_BUNDLE_DIR)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/SonwrightConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/SonwrightConfig.cmake" "${PROJECT_BINARY_DIR}/SonwrightConfigVersion.cmake"
              cmake/SonwrightSystemLibraries.cmake
        DESTINATION "${sonwright_package_dir}")

# pkg-config --cflags --libs textnorm. Its folders are named from the file's own place, so an
# install into another prefix (cmake --install --prefix) needs no other file.
get_target_property(TEXTNORM_VERSION textnorm_shared VERSION)
file(RELATIVE_PATH TEXTNORM_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
configure_file(cmake/textnorm.pc.in "${PROJECT_BINARY_DIR}/textnorm.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/textnorm.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
