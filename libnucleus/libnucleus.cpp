// core_request: one request to the core service Ordan.  The wire format is
// written and read by ordan_request (libstrata/Ordanutil); this class keeps
// the parameters, applies the placeholders and the length limit of a value,
// and keeps the answer.
#include "libnucleus/libnucleus.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "libstrata/Cstylecode.h"
#include "libstrata/Ordanutil.h"
#include "libstrata/hostlog.h"
#include "libstrata/memory.h"

namespace libnucleus {

const char* const CORE_SERVICE_SOCKET_PATH = "/tmp/orvl_variables/sockets/orvl_ordan.socket";

namespace {

const int LAST_ERROR_SIZE = 256;
// The core service keeps each value in a slot of this many bytes, its
// terminator included, so a value may hold at most 511 characters.
const int CORE_SERVICE_VALUE_LIMIT = 512;
const char WAITTIME[] = "5";
const char NO_VALUE[] = "NO-VALUE";

bool is_empty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

// A value may hold no line break: the core service reads a request line by
// line, and a break would make the rest of the value a line of its own.
bool holds_line_break(const char* text) {
    return strchr(text, '\n') != nullptr || strchr(text, '\r') != nullptr;
}

}  // namespace

core_request::core_request(const char* socketPath, const char* function)
    : last_error(nullptr), socket_path(nullptr), function_name(nullptr), request_parameter_count(0),
      response_status(-1), response_parameter_count(0) {
    if (socketPath == nullptr || strcasecmp(socketPath, CORE_SERVICE_SOCKET_PATH) != 0) {
        set_last_error("core_request::core_request error core service socket <%s> unsupported",
                       socketPath == nullptr ? "(null)" : socketPath);
        return;
    }
    if (function == nullptr) {
        set_last_error("core_request::core_request error function is NULL");
        return;
    }
    // The comparison ignores letter case, but the file system does not: the
    // request connects to the one path it accepts, as written there.
    socket_path = xstrcpy(nullptr, CORE_SERVICE_SOCKET_PATH);
    function_name = xstrcpy(nullptr, function);
}

core_request::~core_request() {
    xfree(last_error);
    xfree(socket_path);
    xfree(function_name);
    for (auto& parameter : request_parameters) {
        xfree(parameter.second);
    }
    request_parameters.clear();
    free_response_parameters();
}

void core_request::free_response_parameters() {
    for (auto& parameter : response_parameters) {
        xfree(parameter.second);
    }
    response_parameters.clear();
    response_parameter_count = 0;
}

void core_request::replace_function(const char* function) {
    xfree(function_name);
    function_name = xstrcpy(nullptr, function);
}

int core_request::set_coreservicerequestparameter(const char* value) {
    request_parameters.insert(
        std::make_pair(request_parameter_count, xstrcpy(nullptr, is_empty(value) ? NO_VALUE : value)));
    ++request_parameter_count;
    return 0;
}

int core_request::compose_runonelement(const char* requester, const char* session, const char* object,
                                       const char* action, const char* payload, const char* optionals,
                                       const char* hashcode, const char* caller) {
    replace_function("SERVICE_RUNONELEMENT");
    set_coreservicerequestparameter(requester);
    if (session == nullptr) {
        error("libnucleus->compose_runonelement error: session ID parameter is NULL");
        return 12;
    }
    set_coreservicerequestparameter(session);
    if (object == nullptr) {
        error("libnucleus->compose_runonelement error: object ID parameter is NULL");
        return 12;
    }
    set_coreservicerequestparameter(object);
    if (action == nullptr) {
        error("libnucleus->compose_runonelement error: action parameter is NULL");
        return 12;
    }
    set_coreservicerequestparameter(action);
    set_coreservicerequestparameter(payload == nullptr ? "NO-PAYLOAD" : payload);
    set_coreservicerequestparameter(optionals == nullptr ? "NO-OPTIONALS" : optionals);
    set_coreservicerequestparameter(hashcode == nullptr ? "NO-HASHCODE" : hashcode);
    set_coreservicerequestparameter(caller == nullptr ? "LIBNUCLEUS" : caller);
    return 0;
}

int core_request::compose_updateloginmanagerdata() {
    replace_function("SERVICE_LOGINDATARELOAD");
    return 0;
}

int core_request::run() {
    if (request_parameter_count > 0 && request_parameters.empty()) {
        set_last_error("core_request::run error requestparameters collection is EMPTY but <%d> parameters number expected",
                       request_parameter_count);
        return -1;
    }
    if (function_name == nullptr || socket_path == nullptr) {
        // The constructor refused the call and said why in the last error.
        return -1;
    }
    int count = static_cast<int>(request_parameters.size());
    std::vector<char*> laidOut;
    laidOut.reserve(count);
    for (request_parameters_it = request_parameters.begin(); request_parameters_it != request_parameters.end();
         ++request_parameters_it) {
        const char* value = request_parameters_it->second;
        int index = request_parameters_it->first;
        if (holds_line_break(value)) {
            set_last_error("core_request::run error requestparameters %d holds a line break that the core service format cannot carry",
                           index);
        } else if (strlen(value) >= static_cast<size_t>(CORE_SERVICE_VALUE_LIMIT)) {
            // A value cut to fit would make the core service act on a text
            // that its sender never gave (an action value of a peer), so a
            // value too long for the slot is refused whole, like a line break.
            set_last_error("core_request::run error requestparameters %d is longer than the %d characters that the core service format can carry",
                           index, CORE_SERVICE_VALUE_LIMIT - 1);
        } else {
            laidOut.push_back(xstrcpy(nullptr, value));
            continue;
        }
        for (char* text : laidOut) {
            xfree(text);
        }
        return -1;
    }

    int responseCount = 0;
    char** responseParameters = nullptr;
    int result = 0;
    {
        // The exchange's failures are the program's own, written whatever
        // host's step it is made in (libstrata/hostlog.h).
        StrataHostScope own(nullptr, nullptr, 0);
        result = ordan_request(socket_path, function_name, count, laidOut.data(), &responseCount,
                               &responseParameters, WAITTIME);
    }
    for (char* text : laidOut) {
        xfree(text);
    }
    free_response_parameters();
    if (result == 0) {
        response_status = 0;
        for (int i = 0; i < responseCount; ++i) {
            const char* value = responseParameters == nullptr ? nullptr : responseParameters[i];
            response_parameters.insert(std::make_pair(i, xstrcpy(nullptr, is_empty(value) ? NO_VALUE : value)));
            ++response_parameter_count;
        }
    }
    // ordan_request hands over the parameters of every answer it could read,
    // a refusal with a non-zero status included; they are released on both
    // paths, or a refused call with parameters would leak them.
    for (int i = 0; responseParameters != nullptr && i < responseCount; ++i) {
        xfree(responseParameters[i]);
    }
    xfree(responseParameters);
    if (result != 0) {
        set_last_error("core_request::run error calling ordan_request <%d>", result);
        return -1;
    }
    return 0;
}

char* core_request::get_last_error() { return last_error; }
int core_request::get_coreserviceresponsestatus() { return response_status; }
int core_request::get_coreserviceresponseparametersnumber() { return response_parameter_count; }
const char* core_request::get_version() { return libnucleus_defs::version; }

void core_request::set_last_error(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    xvreplace(&last_error, LAST_ERROR_SIZE, format, arguments);
    va_end(arguments);
}

}  // namespace libnucleus
