// M2MObjectCategory: the category of a remotable object, one row of
// ORVL_WEB_OBJECT_CATEGORY, shared through a process-wide cache keyed by
// category ID.
#ifndef M2MOBJECTS_M2MOBJECTCATEGORY_H
#define M2MOBJECTS_M2MOBJECTCATEGORY_H

#include <jansson.h>

#include <map>
#include <memory>
#include <string>

class M2MObjectCategory {
public:
    M2MObjectCategory();
    explicit M2MObjectCategory(M2MObjectCategory* source);
    explicit M2MObjectCategory(long id);
    ~M2MObjectCategory();

    long getID() const { return ID; }
    void setID(long id) { ID = id; }
    std::string getType() const { return type; }
    void setType(std::string text) { type = std::move(text); }
    std::string getDescription() const { return description; }
    void setDescription(std::string text);

    int copyAllAttributes(M2MObjectCategory* source);
    // 0 after a whole read, 16 when there is no such row, 13 when the
    // statement failed.
    int readFromDB(long id);
    json_t* encodeJSON();

    // The cached instance of the category, read on a miss; empty when there
    // is none.  The second form gives the load's outcome: 0 (the instance),
    // 16 (no such category) or 13 (its read failed in the database).
    static std::shared_ptr<M2MObjectCategory> getNewObjectCategory(long id);
    static std::shared_ptr<M2MObjectCategory> getNewObjectCategory(long id, int* outcome);
    static void deleteCache();

    // Created empty before main; released by deleteCache at exit.
    static std::map<long, std::shared_ptr<M2MObjectCategory>>* cachedCategoryList;

private:
    long ID;
    std::string type;
    std::string description;
};

#endif
