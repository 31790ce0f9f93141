// Paper sizes: the built-in table, lookups, margins.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "core/object.h"
#include "data/model.h"

namespace pressbridge {
namespace model {

// Printable-area margins in hundredths of a millimetre.
struct margins {
    std::string name;
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

class media;
using media_ptr = smart_ptr<media>;
using media_list = std::deque<media_ptr>;

class media : public object {
public:
    std::string name;         // PWG self-describing name
    std::string displayName;
    int32_t klass = 0;        // 0 stationery, 1 photo, 2 envelope
    int32_t type = 0;         // number in the built-in table
    int32_t width = 0;        // hundredths of a millimetre
    int32_t height = 0;
    std::deque<::pressbridge::model::margins> margins;
    bool enabled = true;

    media() = default;
    media(const std::string& name, const std::string& displayName, int32_t klass, int32_t type,
          int32_t width, int32_t height);
    // A copy is always enabled, whatever the source says.
    media(const media& other);
    media& operator=(const media&) = delete;
    ~media() override;

    void toJSON(Json::Value& json) override;
    void fromJSON(const Json::Value& json) override;

    // The built-in table of the eleven sizes, built at first use.
    static void buildMediaTable();
    static int count();
    static media_ptr mediaByType(int type);
    static media_ptr mediaBySize(int width, int height);
    static media_ptr mediaAt(int index);

    static media_ptr findByType(const media_list& list, int type);
    static media_ptr findBySize(const media_list& list, int width, int height);

    // Copies the first margins entry of the media with exactly these values
    // into out; false (out unchanged) when there is none.
    static bool findMargins(const media& m, int left, int top, int right, int bottom,
                            ::pressbridge::model::margins& out);
    static bool findMargins(const media_ptr& m, int left, int top, int right, int bottom,
                            ::pressbridge::model::margins& out);
    static ::pressbridge::model::margins defaultMargins(const media& m);
    static ::pressbridge::model::margins defaultMargins(const media_ptr& m);

    // The desktop program's list for new printers: copies of the built-in
    // sizes with one margins entry each.
    static const media_list& defaultMedia();

private:
    static media_list& table();
};

} // namespace model
} // namespace pressbridge
