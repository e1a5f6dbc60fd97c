# The device code the GPU program carries, as the list of words that
# src/platform/gpu_code.h reads: "sm_XY" for native code (SASS) of compute
# capability X.Y, "compute_XY" for PTX of virtual architecture X.Y (either
# optionally ending in a or f), native code first, each part oldest first.
#
# Run as a script, it prints the list of -DARCHS=<CMAKE_CUDA_ARCHITECTURES
# value> with -DEXPANSION=<what all, all-major or native stand for>, which is
# how the tests check the forms:
#   cmake -DARCHS=89-real -P cmake/gpu_code.cmake
# and with -DTOOLKIT_CODE=<what nvcc --list-gpu-code prints>,
# -DTOOLKIT_MAJOR=<its major version> and -DHOST=<x86_64 or aarch64> the
# architectures a program for that host gets from that toolkit:
#   cmake "-DTOOLKIT_CODE=sm_35 sm_37 sm_50" -DTOOLKIT_MAJOR=11 -DHOST=x86_64 -P cmake/gpu_code.cmake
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

# The architectures a GPU program carries native code (SASS) for, from the
# toolkit's list of native code `code_list` (nvcc --list-gpu-code): every
# one from `oldest` (major * 10 + minor; 0 for every one) up, oldest first,
# but those whose GPUs run the code of a lower minor version of their major
# (3.7, 8.7, 8.8, 10.3, 12.1) and the integrated GPUs of ARM boards (3.2,
# 5.3, 6.2, 7.2, 10.1, 11.0), which a program for a discrete GPU never meets;
# with `majors` true, only the oldest of each major version, whose code runs
# on every GPU of that major. The newest also gets PTX, which the driver
# compiles for GPUs newer than the toolkit. `out_var` receives
# CMAKE_CUDA_ARCHITECTURES entries ("75-real;...;120"); "30" when the list
# names no architecture.
set(CORVANE_GPU_ARCHITECTURES_LEFT_OUT 32 37 53 62 72 87 88 101 103 110 121)
function(corvane_architectures_from_code_list code_list oldest majors out_var)
  set(archs)
  string(REGEX MATCHALL "sm_[0-9]+" code_words "${code_list}")
  foreach(w ${code_words})
    string(REPLACE "sm_" "" a ${w})
    if(NOT a IN_LIST CORVANE_GPU_ARCHITECTURES_LEFT_OUT AND NOT a IN_LIST archs AND
       NOT a LESS oldest)
      list(APPEND archs ${a})
    endif()
  endforeach()
  if(NOT archs)
    set(${out_var} 30 PARENT_SCOPE)
    return()
  endif()
  list(SORT archs COMPARE NATURAL)
  if(majors)
    set(kept)
    set(last_major -1)
    foreach(a ${archs})
      math(EXPR major "${a} / 10")
      if(NOT major EQUAL last_major)
        list(APPEND kept ${a})
        set(last_major ${major})
      endif()
    endforeach()
    set(archs ${kept})
  endif()
  list(POP_BACK archs newest)
  list(TRANSFORM archs APPEND "-real")
  list(APPEND archs ${newest})
  set(${out_var} "${archs}" PARENT_SCOPE)
endfunction()

# The same for the toolkit at nvcc ("30" when nvcc does not list its code).
function(corvane_toolkit_architectures nvcc oldest majors out_var)
  execute_process(COMMAND ${nvcc} --list-gpu-code
                  OUTPUT_VARIABLE code_list ERROR_QUIET RESULT_VARIABLE code_rc)
  if(NOT code_rc EQUAL 0)
    set(code_list "")
  endif()
  corvane_architectures_from_code_list("${code_list}" ${oldest} ${majors} archs)
  set(${out_var} "${archs}" PARENT_SCOPE)
endfunction()

# What a program carries of its toolkit's list, by its host and the major
# version of its toolkit: `oldest_var` the oldest architecture (major * 10 +
# minor; 0 for every one) and `majors_var` whether only the oldest of each
# major version. A program for aarch64 hosts leaves out those older than 7.0
# (NVIDIA's CUDA for ARM servers, SBSA, supports GPUs from Volta on) and
# carries the code of each major version alone (7.0, 8.0, 9.0), which runs on
# every GPU of it (T4, A10, L4 and L40 of ARM servers too), to keep its cross
# build short. The program of a toolkit older than CUDA 12 is the one kept
# for the GPUs and drivers that newer toolkits leave behind (Kepler to Volta,
# drivers before 525): it too carries the code of each major version alone
# (3.5, 5.0, 6.0, 7.0, 8.0, 9.0 with 11.8). Its run time is mostly cuFFT's,
# whose code is the toolkit's own (what it carries by GPU is read by
# scripts/gpu_program_needs.py), and per-minor code of the program's own
# kernels makes its build with its tests 40 % longer. Every toolkit from
# CUDA 12 on gives its program for x86-64 code for every minor version it
# lists.
function(corvane_gpu_code_policy aarch64 toolkit_major oldest_var majors_var)
  if(aarch64)
    set(${oldest_var} 70 PARENT_SCOPE)
    set(${majors_var} ON PARENT_SCOPE)
  elseif(toolkit_major AND toolkit_major LESS 12)
    set(${oldest_var} 0 PARENT_SCOPE)
    set(${majors_var} ON PARENT_SCOPE)
  else()
    set(${oldest_var} 0 PARENT_SCOPE)
    set(${majors_var} OFF PARENT_SCOPE)
  endif()
endfunction()

# The major version of the toolkit at nvcc ("release 11.8" gives 11), or ""
# where nvcc does not say.
function(corvane_nvcc_major nvcc out_var)
  execute_process(COMMAND ${nvcc} --version OUTPUT_VARIABLE version ERROR_QUIET)
  set(major "")
  if(version MATCHES "release ([0-9]+)\\.")
    set(major ${CMAKE_MATCH_1})
  endif()
  set(${out_var} "${major}" PARENT_SCOPE)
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

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED TOOLKIT_CODE)
  set(aarch64 OFF)
  if(HOST STREQUAL "aarch64")
    set(aarch64 ON)
  endif()
  corvane_gpu_code_policy(${aarch64} "${TOOLKIT_MAJOR}" oldest majors)
  corvane_architectures_from_code_list("${TOOLKIT_CODE}" ${oldest} ${majors} archs)
  message("${archs}")
elseif(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  corvane_gpu_code_words("${ARCHS}" "${EXPANSION}" words)
  corvane_gpu_code_lowest("${words}" lowest)
  string(REPLACE ";" " " words "${words}")
  message("${words} (lowest ${lowest})")
endif()
