// A print job, stored in the table "job".
#pragma once

#include <cstdint>
#include <string>

#include "core/object.h"
#include "core/ustring.h"
#include "data/database.h"
#include "data/media.h"
#include "data/model.h"

namespace pressbridge {
namespace model {

class job;
using job_ptr = smart_ptr<job>;

class job : public stored_object {
public:
    std::string deviceAddress;   // the device's network address text
    ustring deviceID;            // the device's uuid (its Ethernet address)
    std::string printerID;       // the printer's uuid
    int32_t platformID = 0;      // the Windows spooler's job id; column internalID
    ustring name = L"untitled";
    ustring user = L"anonymous";
    ustring format = L"application/octet-stream";
    int32_t printQuality = 4;
    int32_t firstPage = 0;
    int32_t lastPage = 0;
    bool isColor = true;
    int32_t orientation = 3;
    int32_t duplex = 0;
    int32_t copies = 1;
    bool fitToPage = true;
    media_ptr media;
    ::pressbridge::model::margins margins;   // in memory only, never stored
    int32_t state = 5;                       // IPP job-state
    ustring filename;
    int64_t timeAtCreation = 0;              // seconds since 1970 UTC
    std::string stateMessage;                // why it did not end as asked, for the user; in memory only

    job();
    // Reads the row the statement stands on (SELECT * FROM job).
    explicit job(const smart_ptr<::pressbridge::database::statement>& row);
    job(const job&) = delete;
    job& operator=(const job&) = delete;
    ~job() override;

    static const std::string& table();
    const std::string& tableName() const override;
    bool save() override;

    void toJSON(Json::Value& json) override;
    void fromJSON(const Json::Value& json) override;

    void setDeviceAddress(const std::string& value);
    void setDeviceID(const ustring& value);
    void setPrinterID(const std::string& value);
    void setName(const ustring& value);
    void setUser(const ustring& value);
    void setFormat(const ustring& value);
    void setFilename(const ustring& value);
    // These two always set modified.
    void setMedia(const media_ptr& value);
    void setMargins(const ::pressbridge::model::margins& value);
    media_ptr getMedia() const;

    static ::pressbridge::database::cursor<job> all();
    static job_ptr findByOID(int64_t oid);
    static ::pressbridge::database::cursor<job> allWhere(const std::string& column, int value);
    job_ptr refetch() const;
    static int count();
    static void removeAll();
    // Ended jobs (canceled, aborted, completed) kept, the newest ones; older
    // ended rows go as further jobs end (cupsd keeps as many).
    static constexpr int maxEndedJobs = 500;
    static void removeOldEnded();

    static bool createTable();
};

} // namespace model
} // namespace pressbridge
