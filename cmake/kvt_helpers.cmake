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
  target_compile_options(${target} PRIVATE ${KVT_STRICT_WARNINGS})
  set_property(TARGET ${target} PROPERTY KVT_DIRS ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KVT_LIBRARIES ${target})
endfunction()

# kvt_write_layers(<file>): one line per library, "<library> <folder>...
# : <libraries it links, directly or not>", for the include-layer check
# (scripts/check_layers), which refuses an include of a header from a
# library that the including library does not link.
function(kvt_write_layers file)
  get_property(libs GLOBAL PROPERTY KVT_LIBRARIES)
  set(body "")
  foreach(lib IN LISTS libs)
    set(seen "")
    set(todo ${lib})
    while(todo)
      list(POP_FRONT todo cur)
      get_target_property(deps ${cur} LINK_LIBRARIES)
      if(NOT deps)
        continue()
      endif()
      foreach(d IN LISTS deps)
        if(d IN_LIST libs AND NOT d IN_LIST seen)
          list(APPEND seen ${d})
          list(APPEND todo ${d})
        endif()
      endforeach()
    endwhile()
    get_target_property(dirs ${lib} KVT_DIRS)
    list(JOIN dirs " " dirs_text)
    list(JOIN seen " " seen_text)
    string(APPEND body "${lib} ${dirs_text} : ${seen_text}\n")
  endforeach()
  file(WRITE ${file} "${body}")
endfunction()

# kvt_add_fuzzer(<name> <source> LIBS <libs...>): a libFuzzer target when
# KVT_FUZZ is on (with the sanitizer settings of fuzz_sanitizer_options.cpp); otherwise a replay program that runs the seed corpus in
# fuzz/<name>/corpus under CTest.
function(kvt_add_fuzzer name source)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/${name}/corpus)
  if(KVT_FUZZ)
    add_executable(fuzz_${name} ${source} ${CMAKE_SOURCE_DIR}/fuzz/fuzz_sanitizer_options.cpp)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  else()
    add_executable(fuzz_${name} ${source} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_compile_definitions(fuzz_${name} PRIVATE KVT_FUZZ_REPLAY=1)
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
