# The solver's fuzz target: its reader and solver through the C interface,
# against an exact small solver.  The solver's sources are compiled once more
# here with the fuzzer's coverage and the sanitizers.
get_target_property(asnsolve_fuzz_sources asnsolve_core SOURCES)
get_target_property(asnsolve_fuzz_dir asnsolve_core SOURCE_DIR)
list(TRANSFORM asnsolve_fuzz_sources PREPEND ${asnsolve_fuzz_dir}/)

add_library(asnsolve_core_fuzz STATIC ${asnsolve_fuzz_sources})
target_include_directories(asnsolve_core_fuzz PUBLIC ${asnsolve_fuzz_dir}/include PRIVATE ${asnsolve_fuzz_dir})
target_compile_options(asnsolve_core_fuzz PRIVATE -fsanitize=fuzzer-no-link,address,undefined -g)

add_executable(asnsolve_fuzz ${CMAKE_CURRENT_LIST_DIR}/asnsolve_fuzz.c)
target_link_libraries(asnsolve_fuzz PRIVATE asnsolve_core_fuzz)
target_compile_options(asnsolve_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -g)
target_link_options(asnsolve_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
