# Test environments for the vendor bindings (runtime, cuBLAS, cuBLASLt, cuRAND, NVRTC), included by
# tests/CMakeLists.txt before the test folders so that any of them can use the helper below.
#
#   stravel_vendor_test(<target> ENV real|shim|fake [FAKES <lib>...] SOURCES <file>... [LIBS <lib>...])
#
# makes a GoogleTest executable linked with the package (stravel, support_plain, the recording
# host heap of tests/support) and registers each test case as its own process, in the chosen
# environment (every table is filled once per process, and the search path is fixed per process).
# The stand-in driver's directory is on the run path of every such executable. An LD_LIBRARY_PATH
# holding vendor files would come first, so leave it at the driver's directory:
#   real  the installed CUDA libraries, from the loader cache;
#   shim  the installed runtime and NVRTC reached through shims (libcudart.so, libnvrtc.so that
#         define only the names the installed files lack and load the real files), found first
#         through the executable's run path; cuBLAS, cuBLASLt and cuRAND stay real;
#   fake  the generated fakes of the libraries in FAKES (default: all five: runtime cublas cublaslt
#         curand nvrtc), linked to the executable (their C API, fake/fake_vendor.h, is at hand) and
#         found first through its run path; the others stay real.
# Each executable gets the compile definitions VENDOR_ENV_<REAL|SHIM|FAKE>=1, and
# VENDOR_SHIMS_BUILT=0 when the installed runtime or NVRTC file was not found (tests then skip).
# Its include path holds tests/stravel_vendor (harness.h) and tests/stravel_vendor/fake.

set(STRAVEL_VENDOR_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(STRAVEL_VENDOR_LIBS runtime cublas cublaslt curand nvrtc)
set(STRAVEL_VENDOR_BASE_runtime cudart)
set(STRAVEL_VENDOR_BASE_cublas cublas)
set(STRAVEL_VENDOR_BASE_cublaslt cublasLt)
set(STRAVEL_VENDOR_BASE_curand curand)
set(STRAVEL_VENDOR_BASE_nvrtc nvrtc)

# The names of a library's list, in slot order.
function(stravel_vendor_names lib out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/stravel/include/stravel/${lib}/sys/names.def rows
       REGEX "^STRAVEL_(ENTRY|OWN)\\(")
  set(names "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^STRAVEL_[A-Z]+\\([0-9]+, [0-9]+, ([A-Za-z0-9_]+)\\)$" "\\1" n "${row}")
    list(APPEND names ${n})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The fakes: one per library, each alone in its directory under the name the loader looks for.
foreach(lib IN LISTS STRAVEL_VENDOR_LIBS)
  add_library(vendor_fake_${lib} SHARED ${STRAVEL_VENDOR_TEST_DIR}/fake/fake_lib.cpp)
  target_compile_definitions(vendor_fake_${lib} PRIVATE FAKE_ID=${lib})
  target_include_directories(vendor_fake_${lib} PRIVATE ${STRAVEL_VENDOR_TEST_DIR}/fake
                             ${PROJECT_SOURCE_DIR}/stravel/include ${PROJECT_SOURCE_DIR}/support/include)
  target_include_directories(vendor_fake_${lib} SYSTEM PRIVATE ${STRAVEL_CUDA_INCLUDE})
  set_target_properties(vendor_fake_${lib} PROPERTIES
    OUTPUT_NAME ${STRAVEL_VENDOR_BASE_${lib}}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/vendor/fake/${lib})
endforeach()

# The shims of the libraries whose installed files lack names of their lists.
set(STRAVEL_VENDOR_SHIMS_BUILT 1)
set(STRAVEL_VENDOR_SHIM_DIRS "")
foreach(lib runtime nvrtc)
  # The installed CUDA files are the build machine's: a cross build cannot link shims to them.
  if(CMAKE_CROSSCOMPILING)
    set(STRAVEL_VENDOR_SHIMS_BUILT 0)
    break()
  endif()
  set(base ${STRAVEL_VENDOR_BASE_${lib}})
  find_library(STRAVEL_REAL_${lib} NAMES ${base}
    PATHS /usr/local/cuda/lib /usr/local/cuda/lib64 /usr/local/cuda-13.0/lib /usr/local/cuda-13.0/lib64
    NO_DEFAULT_PATH)
  find_program(STRAVEL_NM nm)
  if(NOT STRAVEL_REAL_${lib} OR NOT STRAVEL_NM)
    set(STRAVEL_VENDOR_SHIMS_BUILT 0)
    continue()
  endif()
  execute_process(COMMAND ${STRAVEL_NM} -D --defined-only ${STRAVEL_REAL_${lib}}
                  OUTPUT_VARIABLE exported ERROR_QUIET)
  stravel_vendor_names(${lib} names)
  set(src "/* generated: defines the names the installed lib${base}.so lacks; the rest is the real file's */\n")
  set(missing "")
  foreach(n IN LISTS names)
    if(NOT exported MATCHES " ${n}(@|\n)")
      list(APPEND missing ${n})
      # Status 801 / NVRTC 11: "not supported" / "internal error", so a use of a shim entry is seen.
      if(lib STREQUAL "runtime")
        string(APPEND src "int ${n}(void) { return 801; }\n")
      else()
        string(APPEND src "int ${n}(void) { return 11; }\n")
      endif()
    endif()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/vendor/shim_${lib}.c "${src}")
  add_library(vendor_shim_${lib} SHARED ${CMAKE_BINARY_DIR}/vendor/shim_${lib}.c)
  target_link_libraries(vendor_shim_${lib} PRIVATE ${STRAVEL_REAL_${lib}})
  set_target_properties(vendor_shim_${lib} PROPERTIES
    OUTPUT_NAME ${base}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/vendor/shim/${lib}
    SKIP_BUILD_RPATH ON)
  list(APPEND STRAVEL_VENDOR_SHIM_DIRS ${CMAKE_BINARY_DIR}/vendor/shim/${lib})
  set(STRAVEL_VENDOR_SHIM_MISSING_${lib} "${missing}" CACHE INTERNAL "names the installed ${base} lacks")
endforeach()

# Under the sanitizers: the installed vendor libraries keep the state their initialisers allocate
# for as long as they stay loaded (to the end of the process), which the leak checker reports at
# exit, often from code it cannot name. Their test processes add these suppressions to the
# project's own.
if(NEMBRA_SANITIZE)
  file(READ ${PROJECT_SOURCE_DIR}/scripts/lsan.supp base_supp)
  file(WRITE ${CMAKE_BINARY_DIR}/vendor/lsan.supp "${base_supp}
# The installed vendor libraries' own state, held until the process ends.
leak:libcudart.so
leak:libcublas.so
leak:libcublasLt.so
leak:libcurand.so
leak:libnvrtc.so
# Their initialisers, run by the dynamic loader (the leak checker often cannot name their code).
leak:call_init
# Their thread-specific data.
leak:pthread_setspecific
")
  set(STRAVEL_VENDOR_LSAN "LSAN_OPTIONS=use_tls=0:suppressions=${CMAKE_BINARY_DIR}/vendor/lsan.supp:print_suppressions=0")
endif()

function(stravel_vendor_test target)
  cmake_parse_arguments(A "" "ENV" "FAKES;SOURCES;LIBS" ${ARGN})
  if(NOT A_ENV MATCHES "^(real|shim|fake)$")
    message(FATAL_ERROR "stravel_vendor_test(${target}): ENV must be real, shim or fake")
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE stravel support_plain nembra_test_support GTest::gtest_main
                        ${CMAKE_DL_LIBS} Threads::Threads ${A_LIBS})
  target_include_directories(${target} PRIVATE ${STRAVEL_VENDOR_TEST_DIR} ${STRAVEL_VENDOR_TEST_DIR}/fake)
  string(TOUPPER ${A_ENV} env_upper)
  target_compile_definitions(${target} PRIVATE VENDOR_ENV_${env_upper}=1
                             VENDOR_SHIMS_BUILT=${STRAVEL_VENDOR_SHIMS_BUILT})
  # The search path comes from the executable's run path (the stand-in driver's directory, and the
  # shims' for ENV shim), so the test's environment holds only the sanitizer's settings.
  set(rpath ${CMAKE_BINARY_DIR}/driver)
  if(A_ENV STREQUAL "shim")
    set(rpath ${STRAVEL_VENDOR_SHIM_DIRS} ${rpath})
    foreach(lib runtime nvrtc)
      if(TARGET vendor_shim_${lib})
        add_dependencies(${target} vendor_shim_${lib})
      endif()
    endforeach()
  elseif(A_ENV STREQUAL "fake")
    if(NOT A_FAKES)
      set(A_FAKES ${STRAVEL_VENDOR_LIBS})
    endif()
    foreach(lib IN LISTS A_FAKES)
      # Linked, so the executable's run path leads the loader's search to the fake, and the fake
      # (with its counters) stays loaded for the whole process.
      target_link_libraries(${target} PRIVATE vendor_fake_${lib})
      string(TOUPPER ${lib} lib_upper)
      target_compile_definitions(${target} PRIVATE VENDOR_FAKE_${lib_upper}=1)
    endforeach()
  endif()
  set_target_properties(${target} PROPERTIES BUILD_RPATH "${rpath}")
  if(STRAVEL_VENDOR_LSAN)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ENVIRONMENT "${STRAVEL_VENDOR_LSAN}")
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
