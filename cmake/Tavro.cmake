# Build-wide settings and the small helpers every folder uses.

# ccache keeps its cache outside the source tree (its own default under the
# user's home); the base directory lets two clones at different paths share hits.
find_program(TAVRO_CCACHE ccache)
if(TAVRO_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${TAVRO_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

if(TAVRO_ASAN AND TAVRO_TSAN)
    message(FATAL_ERROR "TAVRO_ASAN and TAVRO_TSAN cannot be combined")
endif()
if(TAVRO_ASAN)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
if(TAVRO_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
    # Linked into every executable: the suppressions for Qt's own internals.
    add_library(tavro_tsan_suppressions OBJECT ${CMAKE_CURRENT_LIST_DIR}/TsanSuppressions.cpp)
    link_libraries(tavro_tsan_suppressions)
endif()

set(TAVRO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# tavro_library(<target> <dir> [LIBS ...]): a static library of every .cpp in <dir>.
function(tavro_library target dir)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${TAVRO_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
endfunction()

# tavro_tests(<area> LIBS ...): one GoogleTest executable per tests/<area>/*Test.cpp,
# named <area>_<File>, each registered with ctest.
function(tavro_tests area)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
    foreach(src ${tests})
        get_filename_component(name ${src} NAME_WE)
        set(target ${area}_${name})
        add_executable(${target} ${src})
        target_compile_options(${target} PRIVATE ${TAVRO_WARNINGS})
        target_link_libraries(${target} PRIVATE ${ARG_LIBS} tavro_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
        gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${area})
    endforeach()
endfunction()
