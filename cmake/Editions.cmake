# Editions of the shared libraries.
#
# peerlink and peerhub link the same libraries, but each library reports a
# version text that differs between the two programs (centralrelay has a third
# edition).  The version functions therefore live in one small source per
# library ("version.cpp"), kept out of the static library and compiled into
# each program with that program's edition macro; libstrata/editions.h holds
# every text.  Between peerlink and peerhub nothing else differs.
#
# centralrelay also carries editions of its own of a few whole pieces of the
# base library.  Such a piece lives in a libstrata source of its own, and the
# program registers its replacement with m2m_program_editions(); the
# replacement is compiled into every target of that edition as an object file,
# so the linker never takes the library's object that defines the same
# functions (a static library only adds an object for a symbol still missing).
set(M2M_EDITION_SOURCES "" CACHE INTERNAL "")

# m2m_library(NAME [LIBS ...]): a static library of every .cpp in the current
# folder except version.cpp, which joins the edition sources.
function(m2m_library NAME)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "/version\\.cpp$")
  if(_srcs)
    add_library(${NAME} STATIC ${_srcs})
    target_link_libraries(${NAME} PUBLIC ${ARG_LIBS})
  else()
    # A folder whose sources are not written yet still gives its dependents a target.
    add_library(${NAME} INTERFACE)
    target_link_libraries(${NAME} INTERFACE ${ARG_LIBS})
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/version.cpp)
    set(M2M_EDITION_SOURCES ${M2M_EDITION_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/version.cpp
        CACHE INTERNAL "")
  endif()
endfunction()

# m2m_program_editions(EDITION SOURCES...): the sources that replace library
# pieces in every target of that edition (call it before those targets).
function(m2m_program_editions EDITION)
  set(_sources "")
  foreach(_source ${ARGN})
    get_filename_component(_path ${_source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND _sources ${_path})
  endforeach()
  set(M2M_PROGRAM_EDITION_SOURCES_${EDITION} ${_sources} CACHE INTERNAL "")
endfunction()

# m2m_edition(TARGET EDITION): compiles the version sources, and the pieces
# that the edition replaces, into TARGET with the edition macro (PEERLINK,
# PEERHUB or CENTRALRELAY).
function(m2m_edition TARGET EDITION)
  set(_sources ${M2M_EDITION_SOURCES} ${M2M_PROGRAM_EDITION_SOURCES_${EDITION}})
  if(NOT _sources)
    return()
  endif()
  add_library(${TARGET}_edition OBJECT ${_sources})
  target_compile_definitions(${TARGET}_edition PRIVATE M2M_EDITION_${EDITION}=1)
  target_link_libraries(${TARGET}_edition PRIVATE OpenSSL::SSL)
  target_sources(${TARGET} PRIVATE $<TARGET_OBJECTS:${TARGET}_edition>)
endfunction()
