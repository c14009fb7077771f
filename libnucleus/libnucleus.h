// One request to the core service Ordan, sent in the plain framing of the
// Ordan line protocol (see libstrata/Ordanutil.h).
#ifndef LIBNUCLEUS_LIBNUCLEUS_H
#define LIBNUCLEUS_LIBNUCLEUS_H

#include <map>

// The library's version text of this program's build (libnucleus/version.cpp).
namespace libnucleus_defs {
extern const char* const version;
}

namespace libnucleus {

// The path of the core service's socket; the only one a request accepts.
extern const char* const CORE_SERVICE_SOCKET_PATH;

// Calling order: construct, test get_last_error(), add the parameters (one
// of the compose operations or set_coreservicerequestparameter per
// parameter), run(), read get_coreserviceresponsestatus() on 0, delete.
class core_request {
public:
    core_request(const char* socketPath, const char* function);
    ~core_request();

    core_request(const core_request&) = delete;
    core_request& operator=(const core_request&) = delete;

    // Appends the next parameter; a NULL or empty value is sent as "NO-VALUE".
    int set_coreservicerequestparameter(const char* value);

    // "SERVICE_RUNONELEMENT" with its eight parameters in this order: the
    // requester's IP address, the session ID, the object ID, the action, the
    // payload, the optionals, the hash code and the caller tag.  0, or 12
    // when the session, the object or the action is NULL.
    int compose_runonelement(const char* requester, const char* session, const char* object,
                             const char* action, const char* payload, const char* optionals,
                             const char* hashcode, const char* caller);
    // "SERVICE_LOGINDATARELOAD" without parameters; 0.
    int compose_updateloginmanagerdata();

    // 0 when the core service answered with status 0; -1 with the last error
    // set.  A parameter holding a line break or more than 511 characters is
    // refused with -1 before anything is sent.
    int run();

    char* get_last_error();
    int get_coreserviceresponsestatus();
    int get_coreserviceresponseparametersnumber();
    static const char* get_version();
    void set_last_error(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    char* last_error;
    char* socket_path;
    char* function_name;
    int request_parameter_count;
    std::multimap<int, char*> request_parameters;
    std::multimap<int, char*>::iterator request_parameters_it;
    int response_status;
    int response_parameter_count;
    std::multimap<int, char*> response_parameters;
    std::multimap<int, char*>::iterator response_parameters_it;

    void replace_function(const char* function);
    void free_response_parameters();
};

}  // namespace libnucleus

#endif
