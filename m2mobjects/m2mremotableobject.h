// M2MRemotableObject: an object of the installation that a neighbour may
// discover, register, read and drive.  Every holder shares the one cached
// instance of an object ID (process-wide cache, filled on first load and
// released by deleteCache), so the registered flag and the current value are
// seen alike by the client browser, the messages and the parent objects.
#ifndef M2MOBJECTS_M2MREMOTABLEOBJECT_H
#define M2MOBJECTS_M2MREMOTABLEOBJECT_H

#include <jansson.h>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "m2mobjects/m2mobjectcategory.h"
#include "m2mobjects/m2morvldobject.h"
#include "m2mobjects/m2mrendering.h"

class M2MRemotableObject : public M2MOrvldObject {
public:
    typedef std::map<long, std::shared_ptr<M2MRemotableObject>> ChildMap;
    typedef std::map<long, std::list<std::string>*> TagMap;
    typedef std::list<std::shared_ptr<M2MRemotableObject>> ObjectList;

    M2MRemotableObject();
    explicit M2MRemotableObject(M2MRemotableObject* source);
    // The flag is true when the object is wanted as the element child of a
    // complex object: it is then looked up as remotable, not as discoverable.
    M2MRemotableObject(long id, bool asElementChild);
    explicit M2MRemotableObject(long id);
    // The instance owns its action list and child map, so a copy must be deep.
    M2MRemotableObject(const M2MRemotableObject& other);
    M2MRemotableObject& operator=(const M2MRemotableObject& other) = delete;
    ~M2MRemotableObject();

    std::string getName() const { return name; }
    void setName(std::string text) { name = std::move(text); }
    std::string getCurrentValue() const { return currentValue; }
    void setCurrentValue(std::string text) { currentValue = std::move(text); }
    std::string getTag() const { return tag; }
    void setTag(std::string text) { tag = std::move(text); }
    bool isEnabled() const { return enabled; }
    void setEnable(bool value) { enabled = value; }
    bool isRegistered() const { return registered; }
    void setRegister(bool value) { registered = value; }
    bool isComplex() const { return complex; }
    void setComplex(bool value) { complex = value; }
    bool isPollingRequired() const { return pollingRequired; }
    void setPollingRequired(bool value) { pollingRequired = value; }
    long getParentObjectID() const { return parentObjectID; }
    void setParentObjectID(long id) { parentObjectID = id; }

    std::shared_ptr<M2MRendering> getRendering() const { return rendering; }
    std::shared_ptr<M2MObjectCategory> getCategory() const { return category; }
    // Both return the owned containers themselves (null when there is none).
    std::vector<std::string>* getActionList() const { return actionList; }
    ChildMap* getElementChildren() const { return elementChildren; }

    // Both give the outcome of the load: 0 (set, or none asked for with a
    // negative ID), 16 (no such row: the object has none) or 13 (the read
    // failed in the database: the object has none, and its own load fails).
    int setRendering(long id);
    int setCategory(long id);
    void setActionList(std::vector<std::string>* list);
    void setActionList(std::string text);
    void setElementChildren(ChildMap* children);
    void setElementChildren(std::shared_ptr<M2MRemotableObject> child);

    int copyAllAttributes(M2MRemotableObject* source);
    // 0 after a whole load: the row, the allowed actions, the rendering, the
    // category and every element child that exists.  16 when there is no
    // such object; 13 when any statement of the load failed, also one of an
    // element child's load.  Only a whole load is cached.
    int readFromDB(long id, bool discoverable);
    int readFromDB(long id);

    // Registration, actions and value reads act on the cached instance.
    int registerObject();
    int unregisterObject();
    std::list<long>* getElementChildrenIDList();
    int performAction(std::string ip, std::string token, std::string item, std::string action,
                      std::string payload);
    // Null for a null argument, and when the values or one of the objects
    // could not be read in the database; an object that does not exist
    // gives an empty entry.
    static ObjectList* readValuesFromDB(TagMap* tags);
    static ObjectList* readValuesFromDB(std::list<long>* ids);

    json_t* encodeJSON();
    json_t* encodeJSONWithValueOnly(std::list<std::string>* names);
    json_t* encodeJSONWithValueOnly();

    static std::shared_ptr<M2MRemotableObject> getNewRemotableObject(long id, bool asElementChild);
    static std::shared_ptr<M2MRemotableObject> getNewRemotableObject(long id);
    // The same, giving the outcome: 0 (the cached instance), 16 (no such
    // object) or 13 (its load failed in the database).  A caller answers
    // the last as a database failure, never as a missing object.
    static std::shared_ptr<M2MRemotableObject> getNewRemotableObject(long id, bool asElementChild, int* outcome);
    static void deleteCache();
    static std::list<long> objectsInCache();
    static bool objectExistsInCache(long id);
    static bool objectInCacheIsRegistered(long id);
    static std::list<std::string>* getSupportedObjectTypes();

    // Created empty before main; released by deleteCache at exit.
    static ChildMap* cachedObjectList;

    // The tag of an element child, cut from its relation's OPTIONAL text.
    static std::string tagFromRelationOption(const std::string& optional);

private:
    int readObjectRow(long id, bool discoverable);
    int readAllowedActions();
    int readElementChildren();
    int setRegisteredOnCache(bool value);
    int sendActionToChild(const std::string& ip, const std::string& token, long childID,
                          const std::string& action, const std::string& payload);

    // IDs whose load is under way: a child that is already being loaded
    // (relation rows that make an object its own element child, directly or
    // through others) is refused instead of recursing without end.
    static std::set<long> loadsInProgress;

    std::string name;
    std::string currentValue;
    std::string tag;
    std::shared_ptr<M2MObjectCategory> category;
    bool pollingRequired;
    bool enabled;
    bool registered;
    bool complex;
    std::shared_ptr<M2MRendering> rendering;
    std::vector<std::string>* actionList;
    ChildMap* elementChildren;
    long parentObjectID;
};

#endif
