# kvt_add_library(<target> <dir>...): one static library per subsystem, built
# from every .cpp in the given directories (non-recursive).
function(kvt_add_library target)
  set(srcs)
  foreach(dir IN LISTS ARGN)
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND srcs ${dir_srcs})
  endforeach()
  if(NOT srcs)
    return()  # a subsystem whose folder holds no code yet
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set_property(GLOBAL APPEND PROPERTY KVT_LIBRARIES ${target})
endfunction()

# kvt_add_library_files(<target> <files>...): a subsystem library from an
# explicit list of sources, for folders that hold several subsystems.
function(kvt_add_library_files target)
  add_library(${target} STATIC ${ARGN})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  set_property(GLOBAL APPEND PROPERTY KVT_LIBRARIES ${target})
endfunction()

# kvt_add_fuzzer(<name> <source> LIBS <libs...>): a libFuzzer target when
# KVT_FUZZ is on; otherwise a replay program that runs the seed corpus in
# fuzz/<name>/corpus under CTest.
function(kvt_add_fuzzer name source)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/${name}/corpus)
  if(KVT_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  else()
    add_executable(fuzz_${name} ${source} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
    if(KVT_TESTS)
      add_test(NAME fuzz_replay_${name} COMMAND fuzz_${name} ${corpus})
    endif()
  endif()
endfunction()

# kvt_add_benchmark(<name> <source> LIBS <libs...>)
function(kvt_add_benchmark name source)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${source})
  target_link_libraries(bench_${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# kvt_add_subfolders(<root>): add_subdirectory for every folder below <root>
# that has a CMakeLists.txt of its own (those never add subfolders
# themselves), so that a new library or test binary is declared in its own
# folder without touching a shared list.
function(kvt_add_subfolders root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${root} ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${root}/${d} ${CMAKE_CURRENT_BINARY_DIR}/${d})
  endforeach()
endfunction()
