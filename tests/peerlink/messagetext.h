// The text that a message's encoder gives, serialised as it is sent.
#ifndef TESTS_PEERLINK_MESSAGETEXT_H
#define TESTS_PEERLINK_MESSAGETEXT_H

#include <jansson.h>

#include <cstdlib>
#include <string>

#include "peerlink/m2mdatagram.h"

template <class T>
std::string textOf(T& message) {
    json_t* object = message.encodeJSON();
    if (object == nullptr) {
        return "<null>";
    }
    char* text = json_dumps(object, M2MDatagram::DUMP_FLAGS);
    std::string result = text;
    free(text);
    json_decref(object);
    return result;
}

#endif
