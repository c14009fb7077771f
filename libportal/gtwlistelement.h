// One registration of the gateway handler: a descriptor and its callback object.
#ifndef LIBPORTAL_GTWLISTELEMENT_H
#define LIBPORTAL_GTWLISTELEMENT_H

namespace gtwbasenamespace {
class GtwBaseClass;
}

namespace gtwlistelementnamespace {

// The element never owns the gateway object: gateways outlive their
// registration and are deleted by whoever made them.
class GtwListElement {
public:
    GtwListElement();
    GtwListElement(int fd, gtwbasenamespace::GtwBaseClass* handler);
    ~GtwListElement();

    long getFd();
    void setFd(long fd);
    gtwbasenamespace::GtwBaseClass* getHandler();
    void setHandler(gtwbasenamespace::GtwBaseClass* handler);

private:
    long fd;
    gtwbasenamespace::GtwBaseClass* handler;
};

}  // namespace gtwlistelementnamespace

#endif
