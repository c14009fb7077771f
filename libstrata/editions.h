// Version texts of the shared libraries, one column per program.
//
// The libraries are built once; each program compiles the small version.cpp of
// every library with its own edition macro (see cmake/Editions.cmake), so that
// the texts below are the only thing that differs between the programs' copies.
#ifndef LIBSTRATA_EDITIONS_H
#define LIBSTRATA_EDITIONS_H

// The session fuzz target runs peerlink's session handler and carries
// peerlink's texts; it is an edition of its own only for the library pieces
// it replaces (fuzz/CMakeLists.txt).
#if defined(M2M_EDITION_PEERLINK) || defined(M2M_EDITION_SESSIONFUZZ)
#define M2M_LIBSTRATA_VERSION "0.0.5 [rev.736]"
#define M2M_LIBPORTAL_VERSION "0.0.4 [rev.742]"
#define M2M_LIBLEDGER_VERSION "0.0.5 [rev.740]"
#define M2M_LIBNUCLEUS_VERSION "0.0.4 [rev.738]"
#elif defined(M2M_EDITION_PEERHUB)
#define M2M_LIBSTRATA_VERSION "0.0.5 [rev.16094]"
#define M2M_LIBPORTAL_VERSION "0.0.4 [rev.16100]"
#define M2M_LIBLEDGER_VERSION "0.0.5 [rev.16098]"
#define M2M_LIBNUCLEUS_VERSION "0.0.4 [rev.16096]"
#elif defined(M2M_EDITION_CENTRALRELAY)
#define M2M_LIBSTRATA_VERSION "0.0.7 [rev.1084]"
#define M2M_LIBPORTAL_VERSION "none"
#define M2M_LIBLEDGER_VERSION "0.0.9"
#define M2M_LIBNUCLEUS_VERSION "none"
#else
#error "compile version.cpp through m2m_edition() so that an edition macro is set"
#endif

#endif
