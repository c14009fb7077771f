// M2MRendering: how the value of a remotable object is presented to a
// neighbour (a value range and, for discrete values, a table of option
// labels).  One instance is one row of ORVLD_RENDERING; instances are shared
// through a process-wide cache keyed by rendering ID.
#ifndef M2MOBJECTS_M2MRENDERING_H
#define M2MOBJECTS_M2MRENDERING_H

#include <jansson.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// Only -1, 1 and 2 ever occur; the mode is stored and copied but nothing
// decides by it.
enum renderingMode : int {
    RENDERING_MODE_NOT_SET = -1,
    RENDERING_MODE_WITH_OPTIONS = 1,
    RENDERING_MODE_WITHOUT_OPTIONS = 2
};

class M2MRendering {
public:
    M2MRendering();
    explicit M2MRendering(M2MRendering* source);
    explicit M2MRendering(long id);
    M2MRendering(long id, std::string name, renderingMode mode, std::vector<std::string>* actions,
                 int min, int max, int step, std::map<std::string, std::string>* labels);
    M2MRendering(long id, std::string name, renderingMode mode, std::string actions, int min,
                 int max, int step, std::string labels);
    // The instance owns its action list and option map, so a copy must be deep.
    M2MRendering(const M2MRendering& other);
    M2MRendering& operator=(const M2MRendering& other);
    ~M2MRendering();

    long getID() const { return ID; }
    void setID(long id) { ID = id; }
    std::string getName() const { return name; }
    void setName(std::string text) { name = std::move(text); }
    float getMin() const { return min; }
    void setMin(float value) { min = value; }
    float getMax() const { return max; }
    void setMax(float value) { max = value; }
    float getStep() const { return step; }
    void setStep(float value) { step = value; }
    renderingMode getMode() const { return mode; }
    void setMode(renderingMode value) { mode = value; }

    // Both return the owned containers themselves (null when there is none).
    std::map<std::string, std::string>* getOptionLabels() const { return optionLabels; }
    std::vector<std::string>* getActionList() const { return actionList; }

    void setActionList(std::vector<std::string>* list);
    void setActionList(std::string text);
    void setOptionLabels(std::map<std::string, std::string>* labels);
    void setOptionLabels(std::string text);

    int copyAllAttributes(M2MRendering* source);
    // 0 after a whole read, 16 when there is no such row, 13 when the
    // statement failed.
    int readFromDB(long id);
    json_t* encodeJSON();

    // The cached instance of the rendering, read on a miss; empty when there
    // is none.  The second form gives the load's outcome: 0 (the instance),
    // 16 (no such rendering) or 13 (its read failed in the database).
    static std::shared_ptr<M2MRendering> getNewRendering(long id);
    static std::shared_ptr<M2MRendering> getNewRendering(long id, int* outcome);
    static void deleteCache();

    // Created empty before main; released by deleteCache at exit.
    static std::map<long, std::shared_ptr<M2MRendering>>* cachedRenderingList;

private:
    long ID;
    std::string name;
    float max;
    float min;
    float step;
    std::map<std::string, std::string>* optionLabels;
    renderingMode mode;
    std::vector<std::string>* actionList;
};

#endif
