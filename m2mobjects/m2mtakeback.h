// How a change made of several statements is taken back when one of them
// fails in the database.
//
// The database manager runs every statement on its own, without a
// transaction, so a change that needs several (an attach, a register of an
// object with element children, a detach) can fail half-way.  The neighbour
// is then answered 13, and a 13 must change nothing it was not told of: each
// step that went through records here which rows it wrote and how to write
// them back as they were, and when a later step fails, every recorded step
// is taken back, the last first.
//
// A take-back is a statement too, and the database may fail it as well.
// The rows it could not take back then stay as the failed change wrote
// them; the error line names them, so that whoever reads the log knows what
// the change left behind, and the take-back itself sets what it holds in
// memory to match what is stored (each take-back is given to keep memory and
// rows alike, whether it succeeds or not).
#ifndef M2MOBJECTS_M2MTAKEBACK_H
#define M2MOBJECTS_M2MTAKEBACK_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "libstrata/Cstylecode.h"

class M2MTakeBack {
public:
    // The source names the change in the log lines ("m2mclienthandler->
    // handleAttachRequest").
    explicit M2MTakeBack(std::string source) : source(std::move(source)) {}

    // A step wrote these rows (said for a reader: "the runner's row <7>");
    // takeBack writes them back as they were and says whether it could.
    void wrote(std::string rows, std::function<bool()> takeBack)
    {
        steps.push_back({std::move(rows), std::move(takeBack)});
    }

    // Takes back every recorded step, the last first, and forgets them: true
    // when every one was taken back.  Each one that could not be is logged
    // with the rows that stay.
    bool takeBackAll()
    {
        bool whole = true;
        for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
            if (!step->takeBack()) {
                error("%s error: the database failed again while taking back %s, which stays as the failed change "
                      "wrote it",
                      source.c_str(), step->rows.c_str());
                whole = false;
            }
        }
        steps.clear();
        return whole;
    }

private:
    struct Step {
        std::string rows;
        std::function<bool()> takeBack;
    };
    std::string source;
    std::vector<Step> steps;
};

#endif
