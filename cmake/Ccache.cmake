# Routes compilation through ccache when it is installed; rebuilds on a clean clone stay fast.
if(SONWRIGHT_USE_CCACHE)
  find_program(SONWRIGHT_CCACHE ccache)
  if(SONWRIGHT_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER "${SONWRIGHT_CCACHE}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${SONWRIGHT_CCACHE}")
  endif()
endif()
