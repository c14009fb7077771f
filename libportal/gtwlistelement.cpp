// GtwListElement: one registration of the gateway handler, a descriptor and
// the callback object that the select loop calls for it.
#include "libportal/gtwlistelement.h"

#include <cstddef>

namespace gtwlistelementnamespace {

GtwListElement::GtwListElement() : fd(-1), handler(NULL) {}

GtwListElement::GtwListElement(int fd, gtwbasenamespace::GtwBaseClass* handler)
    : fd(fd), handler(handler) {}

// The gateway object is not the element's: it stays alive after the element.
GtwListElement::~GtwListElement() {}

long GtwListElement::getFd() { return fd; }
void GtwListElement::setFd(long newFd) { fd = newFd; }
gtwbasenamespace::GtwBaseClass* GtwListElement::getHandler() { return handler; }
void GtwListElement::setHandler(gtwbasenamespace::GtwBaseClass* newHandler) { handler = newHandler; }

}  // namespace gtwlistelementnamespace
