# Routes compilation through ccache when it is installed, keyed so that any clone of the
# project reuses what another clone compiled: paths under the checkout are made relative
# (base_dir) and the build folder is left out of the key (no hash_dir). These settings ride
# on this project's compile lines only; the user's own ccache configuration stays as it is.
# Debug information names the source folder relative to the checkout, so an object taken
# from the cache does not point into the clone that first compiled it.
if(SONWRIGHT_USE_CCACHE)
  find_program(SONWRIGHT_CCACHE ccache)
  if(SONWRIGHT_CCACHE)
    set(SONWRIGHT_CCACHE_LAUNCHER
        "${CMAKE_COMMAND}" -E env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1
        "${SONWRIGHT_CCACHE}")
    set(CMAKE_C_COMPILER_LAUNCHER ${SONWRIGHT_CCACHE_LAUNCHER})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${SONWRIGHT_CCACHE_LAUNCHER})
    add_compile_options("-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.")
  endif()
endif()
