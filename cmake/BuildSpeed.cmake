# What makes a tree build faster without changing what it builds or tests.
#
# - ccache, when installed: every tree and every clone on the machine share one
#   compile cache (kept outside the clone, in ccache's own folder). Paths are
#   hashed relative to the clone, so a fresh clone finds what an older one
#   compiled.
# - mold as the linker on Linux, when installed: the test programs link large
#   static libraries, which the default linker takes seconds each for.

option(OSTREVAN_CCACHE "Compile through ccache when it is installed" ON)
if(OSTREVAN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(OST_CCACHE ccache)
  if(OST_CCACHE)
    # The sloppiness lets what compiles against the tests' precompiled
    # header be cached; the header's content is hashed all the same.
    set(CMAKE_CXX_COMPILER_LAUNCHER
        /usr/bin/env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${OST_CCACHE})
  endif()
endif()

option(OSTREVAN_MOLD "Link with mold when it is installed (Linux)" ON)
if(OSTREVAN_MOLD AND NOT WIN32)
  find_program(OST_MOLD ld.mold)
  if(OST_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# Test programs: their own code at a lower optimisation than the code under
# test (which keeps the tree's), since the optimiser spends most of a test
# file's compile on gtest's and nlohmann/json's templates; the assertions are
# the same.
set(OSTREVAN_TEST_CXX_FLAGS "-O1" CACHE STRING "Extra compile flags of the test programs' own sources")
