# The HTML sanitizer: library velto_sanitize (myhtml parses, the policy is ours), its tests,
# benchmark and fuzz target. myhtml (libmodest-dev) has no pkg-config file.
find_path(VELTO_MYHTML_INCLUDE_DIR NAMES myhtml/api.h)
find_library(VELTO_MODEST_LIBRARY NAMES modest)
if(NOT VELTO_MYHTML_INCLUDE_DIR OR NOT VELTO_MODEST_LIBRARY)
  message(FATAL_ERROR "sanitize: myhtml (libmodest-dev) not found; run scripts/setup")
endif()

add_library(velto_myhtml INTERFACE IMPORTED)
target_include_directories(velto_myhtml INTERFACE ${VELTO_MYHTML_INCLUDE_DIR})
target_link_libraries(velto_myhtml INTERFACE ${VELTO_MODEST_LIBRARY})

velto_module(sanitize SOURCES sanitize.cc DEPS velto_base PkgConfig::UTF8PROC)
target_link_libraries(velto_sanitize PRIVATE velto_myhtml)

# The tests re-parse the output with gumbo, a parser independent of the one sanitizing.
velto_test(sanitize_test SOURCES sanitize_test.cc DEPS velto_sanitize PkgConfig::GUMBO
           Boost::json Threads::Threads)
velto_bench(sanitize_bench SOURCES sanitize_benchmark.cc
            DEPS velto_sanitize velto_myhtml PkgConfig::GUMBO)
# The fuzzer needs coverage feedback from the sanitizer itself, not only from the target.
if(VELTO_FUZZ)
  target_compile_options(velto_sanitize PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
velto_fuzz(sanitize_fuzz SOURCES sanitize_fuzz.cc DEPS velto_sanitize
           CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/sanitize)
