# The device code the GPU program carries, as the list of words that
# src/platform/gpu_code.h reads: "sm_XY" for native code (SASS) of compute
# capability X.Y, "compute_XY" for PTX of virtual architecture X.Y (either
# optionally ending in a or f), native code first, each part oldest first.
#
# Run as a script, it prints the list of -DARCHS=<CMAKE_CUDA_ARCHITECTURES
# value> with -DEXPANSION=<what all, all-major or native stand for>, which is
# how the tests check the forms:
#   cmake -DARCHS=89-real -P cmake/gpu_code.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.18)
endif()

# The words of `archs`, a CMAKE_CUDA_ARCHITECTURES value: entries "XY"
# (native code and PTX), "XY-real" (native code), "XY-virtual" (PTX), or one
# of the names all, all-major and native, which stand for the entries
# `expansion` lists (what nvcc builds for them, or the GPUs CMake found). A
# name without expansion or an entry of another form stops the configuration.
function(corvane_gpu_code_words archs expansion out_var)
  if(archs STREQUAL "all" OR archs STREQUAL "all-major" OR archs STREQUAL "native")
    if(NOT expansion)
      if(archs STREQUAL "native")
        message(FATAL_ERROR "CMAKE_CUDA_ARCHITECTURES=native builds for the GPUs of this "
                "machine, and CMake found none here: name the architectures instead, for "
                "example -DCMAKE_CUDA_ARCHITECTURES=86 or 89-real")
      endif()
      message(FATAL_ERROR "CMAKE_CUDA_ARCHITECTURES=${archs}: the CUDA compiler does not say "
              "which architectures that builds")
    endif()
    set(archs "${expansion}")
  endif()
  if(NOT archs)
    message(FATAL_ERROR "CMAKE_CUDA_ARCHITECTURES is empty: name the architectures to build, "
            "for example 86 or 89-real")
  endif()
  set(sass)
  set(ptx)
  foreach(entry IN LISTS archs)
    if(NOT entry MATCHES "^([1-9][0-9]+[af]?)(-real|-virtual)?$")
      message(FATAL_ERROR "CMAKE_CUDA_ARCHITECTURES entry '${entry}' is none of XY, XY-real, "
              "XY-virtual (XY a compute capability such as 86 or 90a), all, all-major, native")
    endif()
    set(arch ${CMAKE_MATCH_1})
    if(NOT CMAKE_MATCH_2 STREQUAL "-virtual")
      list(APPEND sass sm_${arch})
    endif()
    if(NOT CMAKE_MATCH_2 STREQUAL "-real")
      list(APPEND ptx compute_${arch})
    endif()
  endforeach()
  foreach(part sass ptx)
    if(${part})
      list(REMOVE_DUPLICATES ${part})
      list(SORT ${part} COMPARE NATURAL)
    endif()
  endforeach()
  set(${out_var} ${sass} ${ptx} PARENT_SCOPE)
endfunction()

# What nvcc builds for -arch=<name> (all or all-major), as entries
# "XY-real" and "XY-virtual": read from the fat binary step of a dry run.
function(corvane_nvcc_arch_expansion nvcc name out_var)
  execute_process(COMMAND ${nvcc} -arch=${name} --dryrun -c corvane_arch_probe.cu
                  -o corvane_arch_probe.o
                  OUTPUT_VARIABLE dry ERROR_VARIABLE dry RESULT_VARIABLE rc
                  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set(entries)
  if(rc EQUAL 0)
    string(REGEX MATCHALL "kind=(elf|ptx),sm=[0-9]+[af]?" images "${dry}")
    foreach(image IN LISTS images)
      string(REGEX MATCH "kind=(elf|ptx),sm=([0-9]+[af]?)" _ "${image}")
      if(CMAKE_MATCH_1 STREQUAL "elf")
        list(APPEND entries ${CMAKE_MATCH_2}-real)
      else()
        list(APPEND entries ${CMAKE_MATCH_2}-virtual)
      endif()
    endforeach()
  endif()
  set(${out_var} "${entries}" PARENT_SCOPE)
endfunction()

# The lowest compute capability (major * 10 + minor) among `words`.
function(corvane_gpu_code_lowest words out_var)
  set(lowest)
  foreach(word IN LISTS words)
    string(REGEX MATCH "[0-9]+" number "${word}")
    if(NOT lowest OR number LESS lowest)
      set(lowest ${number})
    endif()
  endforeach()
  set(${out_var} ${lowest} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  corvane_gpu_code_words("${ARCHS}" "${EXPANSION}" words)
  corvane_gpu_code_lowest("${words}" lowest)
  string(REPLACE ";" " " words "${words}")
  message("${words} (lowest ${lowest})")
endif()
