# Fuzz targets: one per parser of tape bytes. A target is a source file in fuzz/ that
# defines LLVMFuzzerTestOneInput (and LLVMFuzzerInitialize when it needs one), its
# seeds in fuzz/corpus/<name>, the inputs of past findings in fuzz/regressions/<name>
# and, where its format has keywords, a dictionary in fuzz/dict.
#
#   qz_add_fuzz_target(<name> SOURCE <files>
#                      [PLUGIN <plug-in>]          its sources, the foundation, its
#                                                  shared units and the host library
#                      [LIBRARIES <libraries>]     object libraries are compiled in
#                      [DICTIONARY <file in fuzz/dict>]
#                      [OPTIONS <libFuzzer options>])
#
# With QZ_FUZZ it makes the libFuzzer program fuzz_<name>, listed with its options in
# <build>/fuzz/targets.txt for scripts/fuzz.sh. With QZ_TESTS it makes <name>_replay,
# which runs every committed input of the target once, as the CTest test fuzz.<name>:
# the ordinary builds run each regression input under their own checks.
function(qz_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "PLUGIN;DICTIONARY" "SOURCE;LIBRARIES;OPTIONS" ${ARGN})
  set(options ${ARG_OPTIONS})
  if(ARG_DICTIONARY)
    list(APPEND options -dict=${PROJECT_SOURCE_DIR}/fuzz/dict/${ARG_DICTIONARY})
  endif()
  set(libraries ${ARG_LIBRARIES})
  if(ARG_PLUGIN)
    get_target_property(shared ${ARG_PLUGIN}_objects QZ_PLUGIN_SHARED)
    list(APPEND libraries ${ARG_PLUGIN}_objects qz_foundation qzhost)
    if(shared)
      list(APPEND libraries ${shared})
    endif()
  endif()

  set(programs)
  if(QZ_FUZZ)
    add_executable(fuzz_${name} ${ARG_SOURCE})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    list(APPEND programs fuzz_${name})
    list(JOIN options " " line)
    set_property(GLOBAL APPEND PROPERTY QZ_FUZZ_TARGETS "${name} ${line}")
    set_property(GLOBAL APPEND PROPERTY QZ_FUZZ_PROGRAMS fuzz_${name})
  endif()
  if(QZ_TESTS)
    add_executable(${name}_replay ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
    list(APPEND programs ${name}_replay)
    add_test(NAME fuzz.${name} COMMAND ${name}_replay
             ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name} ${PROJECT_SOURCE_DIR}/fuzz/regressions/${name})
    # Under AddressSanitizer one allocation of more than 1 GiB fails the replay, as
    # libFuzzer's memory limit fails the fuzzing.
    set_tests_properties(fuzz.${name} PROPERTIES ENVIRONMENT
                         "ASAN_OPTIONS=max_allocation_size_mb=1024:allocator_may_return_null=0:detect_leaks=1")
  endif()
  foreach(program ${programs})
    target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
    target_link_libraries(${program} PRIVATE ${libraries})
  endforeach()
endfunction()

# Writes <build>/fuzz/targets.txt (one line per target: its name and its options) and
# adds fuzz_targets, which builds every fuzz program.
function(qz_write_fuzz_targets)
  if(NOT QZ_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY QZ_FUZZ_TARGETS)
  get_property(programs GLOBAL PROPERTY QZ_FUZZ_PROGRAMS)
  list(JOIN targets "\n" lines)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${lines}\n")
  add_custom_target(fuzz_targets DEPENDS ${programs})
endfunction()
