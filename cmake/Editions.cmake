# Editions of the shared libraries.
#
# peerlink and peerhub link the same libraries, but each library reports a
# version text that differs between the two programs (centralrelay has a third
# edition).  The version functions therefore live in one small source per
# library ("version.cpp"), kept out of the static library and compiled once
# per edition (PEERLINK, PEERHUB, CENTRALRELAY) with that edition's macro;
# libstrata/editions.h holds every text.  Between peerlink and peerhub nothing
# else differs.
#
# centralrelay also carries editions of its own of a few whole pieces of the
# base library.  Such a piece lives in a libstrata source of its own, and the
# program registers its replacement with m2m_program_editions().
#
# Each edition is one object library, compiled once however many targets use
# it, and every target of that edition (the program, its tests and its fuzz
# targets) links its object files directly, as objects of the target itself:
# since a static library only adds an object for a symbol still missing, the
# linker then never takes the base library's object that defines the same
# functions as a replacement.
#
# The sources of an edition come from every library folder and from the
# program, so the object libraries are made only once all of them have
# registered theirs: m2m_edition() merely names its edition's library, and
# m2m_edition_libraries(), called at the end of the top-level CMakeLists.txt,
# makes the library of each edition that some target named.  The lists live
# in global properties, which start empty at every configuration.
# SESSIONFUZZ is peerlink's edition with the database and core-service
# requests answered in the process (the session fuzz target, fuzz/).
set(M2M_EDITIONS PEERLINK PEERHUB CENTRALRELAY SESSIONFUZZ)

# Registering a source once the edition libraries are made would leave it out
# of them without a word; refuse it instead.
function(_m2m_edition_sources_still_open WHAT)
  get_property(_made GLOBAL PROPERTY M2M_EDITION_LIBRARIES_MADE)
  if(_made)
    message(FATAL_ERROR "${WHAT} comes after m2m_edition_libraries(); register edition sources before it")
  endif()
endfunction()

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
    _m2m_edition_sources_still_open("m2m_library(${NAME})")
    set_property(GLOBAL APPEND PROPERTY M2M_EDITION_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/version.cpp)
  endif()
endfunction()

# m2m_program_editions(EDITION SOURCES...): the sources that replace library
# pieces in every target of that edition.
function(m2m_program_editions EDITION)
  _m2m_edition_sources_still_open("m2m_program_editions(${EDITION})")
  foreach(_source ${ARGN})
    get_filename_component(_path ${_source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY M2M_PROGRAM_EDITION_SOURCES_${EDITION} ${_path})
  endforeach()
endfunction()

# m2m_edition(TARGET EDITION): links the objects of the edition (PEERLINK,
# PEERHUB or CENTRALRELAY), the version sources and the pieces that the
# edition replaces, into TARGET.
function(m2m_edition TARGET EDITION)
  if(NOT EDITION IN_LIST M2M_EDITIONS)
    message(FATAL_ERROR "m2m_edition(${TARGET}): no edition ${EDITION}; one of ${M2M_EDITIONS}")
  endif()
  set_property(GLOBAL APPEND PROPERTY M2M_EDITIONS_USED ${EDITION})
  # The object library is made later; the expression is read when the build
  # files are written, by which time it exists.
  target_sources(${TARGET} PRIVATE $<TARGET_OBJECTS:m2m_edition_${EDITION}>)
endfunction()

# m2m_edition_libraries(): the object library m2m_edition_<EDITION> of each
# edition that a target named, compiled with the edition macro.
function(m2m_edition_libraries)
  set_property(GLOBAL PROPERTY M2M_EDITION_LIBRARIES_MADE TRUE)
  get_property(_used GLOBAL PROPERTY M2M_EDITIONS_USED)
  get_property(_library_sources GLOBAL PROPERTY M2M_EDITION_SOURCES)
  list(REMOVE_DUPLICATES _used)
  foreach(_edition ${_used})
    get_property(_program_sources GLOBAL PROPERTY M2M_PROGRAM_EDITION_SOURCES_${_edition})
    if(NOT _library_sources AND NOT _program_sources)
      message(FATAL_ERROR "edition ${_edition} is named by a target but has no sources")
    endif()
    add_library(m2m_edition_${_edition} OBJECT ${_library_sources} ${_program_sources})
    target_compile_definitions(m2m_edition_${_edition} PRIVATE M2M_EDITION_${_edition}=1)
    target_link_libraries(m2m_edition_${_edition} PRIVATE OpenSSL::SSL)
  endforeach()
endfunction()
