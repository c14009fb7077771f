// M2MNeighbour: the neighbour controller of a peerlink session, one row of the
// table ORVLD_NEIGHBOUR, found by its UID (column HOST_UID).
//
// A neighbour is always recorded disabled the first time; enabling it is left
// to the web interface.  updateOnDB never changes HOST_UID.  Unset texts hold
// "NO-VALUE" except the status, which stays empty until set or read.
#ifndef M2MOBJECTS_M2MNEIGHBOUR_H
#define M2MOBJECTS_M2MNEIGHBOUR_H

#include <string>

class M2MNeighbour {
public:
    M2MNeighbour();
    // Defaults with the given ID, then fillFromDB by ID; a failed read keeps them.
    explicit M2MNeighbour(long id);
    // Defaults with the given UID, then fillFromDB by UID.
    explicit M2MNeighbour(std::string uid);
    // A copy of every field except the status (left empty) and the use-SSL flag (false).
    explicit M2MNeighbour(M2MNeighbour* other);
    M2MNeighbour(const M2MNeighbour& other) = default;
    M2MNeighbour& operator=(const M2MNeighbour& other) = default;
    ~M2MNeighbour() = default;

    long getID() const;
    void setID(long id);
    std::string getProductorTag() const;
    void setProductorTag(const std::string& productorTag);
    std::string getSoftwareVersion() const;
    void setSoftwareVersion(const std::string& softwareVersion);
    std::string getIpAddress() const;
    void setIpAddress(const std::string& ipAddress);
    int getPort() const;
    void setPort(int port);
    std::string getStatus() const;
    void setStatus(const std::string& status);
    std::string getUID() const;
    void setUID(const std::string& uid);
    std::string getName() const;
    void setName(const std::string& name);
    std::string getOptionals() const;
    void setOptionals(const std::string& optionals);
    bool getEnableFlag() const;
    void setEnableFlag(bool enableFlag);
    int getLastAccess() const;
    void setLastAccess(int lastAccess);
    bool getUseSSL() const;
    void setUseSSL(bool useSSL);

    // 0 when every text that the neighbour supplies (productor tag, software
    // version, address, status, UID, name, optionals) can be stored; 13 after
    // an error line naming the first that cannot, because it holds ",", "\n"
    // or "\r".  Each operation below that sends any of these texts checks
    // them before it sends anything; the attach may run it on its own.
    int checkStorableTexts() const;

    // True when a row with this UID exists; its ID is then taken.
    // *databaseFailed (when given) tells a lookup that failed in the database
    // from a UID that is not recorded.
    bool alreadyPresendOnDB(bool* databaseFailed = nullptr);
    // Reads the row by UID, or by ID when there is no UID: 0, 13 or 16.
    int fillFromDB();
    // Inserts the row disabled and takes the new ID: 0 or 13.
    int insertOnDB();
    // Rewrites every column but HOST_UID of the row with this ID: 0 or 13.
    int updateOnDB();
    // Update when the UID is recorded, else insert as disabled: 0 or 13.
    int insertOrUpdateOnDB();
    // Deletes the row with this ID; the ID is -1 afterwards: 0 or 13.
    int deleteFromDB();

private:
    long ID;
    std::string productorTag;
    std::string softwareVersion;
    std::string ipAddress;
    int port;
    std::string status;
    std::string uid;
    std::string name;
    std::string optionals;
    bool enableFlag;
    int lastAccess;
    bool useSSL;
};

#endif
