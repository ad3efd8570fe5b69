# The system libraries without a CMake package of their own that the Sonwright libraries link,
# as imported targets under the names their link interfaces carry: PkgConfig::sonwright_<module>
# for the pkg-config modules and Sonwright::dnnl for oneDNN. The build includes this file, and
# so does the installed package's config file, so both give the same names. It stops neither:
# what it does not find is listed in SONWRIGHT_MISSING_LIBRARIES for the includer to report.
set(SONWRIGHT_MISSING_LIBRARIES "")

find_package(PkgConfig QUIET)
foreach(module IN ITEMS sndfile soxr fftw3f libcurl openblas)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(sonwright_${module} QUIET IMPORTED_TARGET ${module})
  endif()
  if(NOT sonwright_${module}_FOUND)
    list(APPEND SONWRIGHT_MISSING_LIBRARIES ${module})
  endif()
endforeach()

# Debian's oneDNN has no pkg-config file, and its CMake package asks for OpenCL.
if(NOT TARGET Sonwright::dnnl)
  find_path(SONWRIGHT_DNNL_INCLUDE_DIR dnnl.hpp)
  find_library(SONWRIGHT_DNNL_LIBRARY dnnl)
  if(SONWRIGHT_DNNL_INCLUDE_DIR AND SONWRIGHT_DNNL_LIBRARY)
    add_library(Sonwright::dnnl UNKNOWN IMPORTED)
    set_target_properties(Sonwright::dnnl PROPERTIES
      IMPORTED_LOCATION "${SONWRIGHT_DNNL_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${SONWRIGHT_DNNL_INCLUDE_DIR}")
  else()
    list(APPEND SONWRIGHT_MISSING_LIBRARIES oneDNN)
  endif()
endif()
