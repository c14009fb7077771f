// M2MOrvldObject: the common base of every entity stored as one row of the
// object table ORVLD_OBJECT (client browser, user, user group, remotable object,
// script runner).
//
// It keeps the row ID and the three text columns that all of them share, gives
// the smallest JSON form of an object, and is the one place on the M2M side
// that reads and writes the option string (column OPTIONALP):
//
//   items joined by "|" without a trailing separator, each item "name=value",
//   for example "neighbour_id=12|category=3".  An empty text and "NO-VALUE"
//   both mean "no options".  Splitting cuts at every run of delimiters and
//   never yields empty pieces; an item counts only when it splits at "=" into
//   exactly two pieces.  Names compare exactly; values are not escaped.
//
// The class is deliberately plain (no virtual operations, no virtual
// destructor): derived objects are always created, held and destroyed through
// their own class.
#ifndef M2MOBJECTS_M2MORVLDOBJECT_H
#define M2MOBJECTS_M2MORVLDOBJECT_H

#include <jansson.h>

#include <string>

class M2MOrvldObject {
public:
    M2MOrvldObject();
    // Defaults, then a copy of the four fields of another object when it is not null.
    explicit M2MOrvldObject(M2MOrvldObject* other);
    M2MOrvldObject(const M2MOrvldObject& other) = default;
    M2MOrvldObject& operator=(const M2MOrvldObject& other) = default;
    ~M2MOrvldObject() = default;

    long getID() const;
    void setID(long id);

    std::string getOptional() const;
    void setOptional(const std::string& optional);

    std::string getType() const;
    void setType(const std::string& type);

    std::string getPhpClass() const;
    void setPhpClass(const std::string& phpClass);

    // Copies ID, type, phpClass and optional from another object; a null
    // pointer changes nothing.  Always 0.
    int copyAllAttributes(M2MOrvldObject* other);

    // {"id": <ID>, "type": <type>} as a new JSON object owned by the caller;
    // a partial object when a tag cannot be set, null when no object can be made.
    json_t* encodeJSON() const;

    // The value of the first well-formed item of that name; empty when absent.
    std::string getOption(const std::string& name) const;
    // Writes one item, normalising the whole option string (malformed items
    // are dropped, runs of "|" collapse).  Returns 10 in every case.
    int setOption(const std::string& name, const std::string& value);

protected:
    long ID;
    std::string optional;
    std::string type;
    std::string phpClass;
};

#endif
