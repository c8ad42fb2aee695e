# Build conventions shared by every target.

add_compile_options(-Wall -Wextra)
if(QZ_SANITIZE OR QZ_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QZ_FUZZ)
  # Coverage for libFuzzer in every unit; only the fuzz programs link its driver.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QZ_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# A plug-in is one shared library whose only export is RegisterFactory0728. Its
# sources are also kept as an object library (<name>_objects) so that tests can
# reach its classes directly.
# CATALOGUE adds the catalogue item classes; SHARED names further object libraries
# of shared units (such as the TAR header reader).
function(qz_add_plugin name)
  cmake_parse_arguments(ARG "CATALOGUE" "" "SOURCES;LIBRARIES;SHARED" ${ARGN})
  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  # The shared units, for programs that compile the plug-in in (the fuzz targets).
  set_target_properties(${name}_objects PROPERTIES QZ_PLUGIN_SHARED "${ARG_SHARED}")
  target_include_directories(${name}_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_objects PUBLIC qzservice qz_foundation_headers ${ARG_SHARED} ${ARG_LIBRARIES})
  set(objects $<TARGET_OBJECTS:${name}_objects> $<TARGET_OBJECTS:qz_foundation>)
  if(ARG_CATALOGUE)
    list(APPEND objects $<TARGET_OBJECTS:qz_catalogue_items>)
  endif()
  foreach(shared ${ARG_SHARED})
    list(APPEND objects $<TARGET_OBJECTS:${shared}>)
  endforeach()
  add_library(${name} MODULE ${objects})
  target_link_libraries(${name} PRIVATE qzservice ${ARG_LIBRARIES})
  target_link_options(${name} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/FileSystems/plugin.map)
  # clang's sanitizer runtimes live in the program, so a plug-in built with them has
  # undefined symbols until it is loaded; the fuzz build leaves out the check.
  if(NOT QZ_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "lib")
  qz_install_library(${name})
endfunction()

# Installs the service library or a plug-in into the plug-in folder, where it finds
# the service library beside itself.
function(qz_install_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${QZ_INSTALL_PLUGINDIR})
endfunction()

# Installs a program into bin/, finding the service library in the plug-in folder.
function(qz_install_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${QZ_PLUGINDIR_FROM_BINDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# A GoogleTest program registered with CTest, one test entry per test case, with the
# test folders' shared support (tests/support).
function(qz_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main qz_test_support ${ARG_LIBRARIES})
  target_compile_definitions(${name} PRIVATE QZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QZ_BINARY_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QZ_BIN=${CMAKE_BINARY_DIR}/bin")
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt, in name order.
function(qz_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Embeds a file in a target as generated C++: namespace::symbol (its bytes and a
# terminating zero) and namespace::symbolSize, made again whenever the file changes.
function(qz_embed_resource target input namespace symbol)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=${namespace} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedResource.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/EmbedResource.cmake
    COMMENT "Embedding ${input}")
  target_sources(${target} PRIVATE ${output})
endfunction()
