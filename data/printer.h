// A shared printer, stored in the table "printer".
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "core/object.h"
#include "core/ustring.h"
#include "data/database.h"
#include "data/media.h"
#include "data/model.h"

namespace pressbridge {
namespace model {

class printer;
using printer_ptr = smart_ptr<printer>;

// Capability bits of color, landscape, duplex and copy.
enum : int32_t {
    capabilityOffered = 1,       // every reader decides on this bit
    capabilityFromWindows = 8,   // the Windows printer reports it
};

// What is done with a received document.
enum : int32_t {
    actionKeep = 0,
    actionOpen = 1,
    actionPrint = 2,
};

class printer : public stored_object {
public:
    ustring name;
    std::string displayName;
    ustring location;
    ustring make;
    ustring model;
    int32_t color = 0;
    int32_t landscape = 0;
    int32_t duplex = 0;
    int32_t copy = 0;
    std::deque<std::string> formats;
    media_list media;
    ustring directory;
    int32_t state = 3;     // IPP printer-state
    int32_t reasons = 0;   // printer-state-reasons bits
    int32_t action = 0;
    ustring actionParam;
    bool enabled = true;
    std::list<std::string> acl;   // empty: everybody may print
    bool autoCreated = false;
    ustring owner;
    bool exists = true;
    // The PWG name of the paper a job without media prints on (the
    // computer's printer's default); empty: the first paper.
    std::string defaultMedia;

    printer();
    // Reads the row the statement stands on (SELECT * FROM printer).
    explicit printer(const smart_ptr<::pressbridge::database::statement>& row);
    printer(const printer&) = delete;
    printer& operator=(const printer&) = delete;
    // Saves a stored object that still has changes.
    ~printer() override;

    static const std::string& table();
    const std::string& tableName() const override;
    bool save() override;

    void toJSON(Json::Value& json) override;
    void fromJSON(const Json::Value& json) override;

    // Each sets modified when the wide text differs.
    void setName(const ustring& value);
    void setOwner(const ustring& value);
    void setLocation(const ustring& value);
    void setMake(const ustring& value);
    void setModel(const ustring& value);
    void setActionParam(const ustring& value);
    void setDirectory(const ustring& value);
    void setDisplayName(const std::string& value);

    // No range check: the index must be below the list's size.
    std::string formatAt(int index) const;
    media_ptr mediaAt(int index) const;
    media_ptr mediaBySize(int width, int height) const;
    bool hasFormat(const std::string& format) const;
    // The enabled paper named by defaultMedia, else the first enabled one,
    // else the first one; null without media.
    media_ptr defaultPaper() const;

    // Merges another printer (the same printer arriving again) into this one.
    void update(const printer& other);

    static const std::deque<std::string>& defaultFormats();

    static ::pressbridge::database::cursor<printer> all();
    static printer_ptr findByOID(int64_t oid);
    // Letter case is ignored; "%" and "_" match only themselves.
    static printer_ptr findByUUID(const std::string& uuid);
    // Rows whose column equals the text, ignoring ASCII letter case; the
    // column name is a fixed name of the caller, never outside input.
    static ::pressbridge::database::cursor<printer> allLike(const std::string& column,
                                                           const std::string& pattern);
    static ::pressbridge::database::cursor<printer> allWhere(const std::string& column, int value);
    // A fresh copy of this printer's row, or null.
    printer_ptr refetch() const;

    static bool createTable();
};

// The printer-state-reasons keyword of each bit of a printer's `reasons`.
constexpr int printerReasonCount = 16;
extern const char* const printerReasonKeywords[printerReasonCount];

// The keywords of a reason bit set in bit order; {"none"} when no bit is set.
std::vector<std::string> printerReasonNames(int32_t reasons);

} // namespace model
} // namespace pressbridge
