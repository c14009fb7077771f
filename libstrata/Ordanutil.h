// The Ordan line protocol: the client exchanges with the core service on its
// Unix socket and the writer of a response on the commands endpoint.  The
// wire format is written and read in Ordanutil.cpp only.
#ifndef LIBSTRATA_ORDANUTIL_H
#define LIBSTRATA_ORDANUTIL_H

// Results besides the status number of the response.
#define ORDAN_NO_CONNECTION 6
#define ORDAN_SEND_FAILED 7
#define ORDAN_READ_FAILED 8

// One exchange in the plain framing.  Returns the response's status number
// (0 for success) or 6, 7, 8.  On success, and only when both out-pointers
// are given, stores the parameter count and a new array of count new texts
// (NULL for a parameter of length 0); the caller frees texts and array.
int ordan_request(const char* socketPath, const char* function, int count, char** parameters,
                  int* responseCount, char*** responseParameters, const char* waittime);
// The same exchange in the length framing.
int ordan_request_lengthmgm(const char* socketPath, const char* function, int count,
                            char** parameters, int* responseCount,
                            char*** responseParameters, const char* waittime);
// The reading half of the two exchanges, on a descriptor connected already
// (which it leaves open): the response in the plain framing, or in the
// length framing when lengthFramed is not 0.  Results as ordan_request's.
// The response reader can so be driven from a socket pair.
int ordan_read_response(int descriptor, const char* function, int lengthFramed,
                        int* responseCount, char*** responseParameters);
// Writes one response in the plain framing: 0, or 7 after closing the descriptor.
int ordan_response(int descriptor, int status, int count, char** parameters);

#endif
