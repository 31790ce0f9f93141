// A job's page size for the raster converter, apart from the converter
// itself: the service names the size, the renderer alone decodes.
#include "airprint/urf.h"

namespace pressbridge {
namespace airprint {

namespace {

// Points by media type, the index of the built-in table.
const pageSize builtInSizes[] = {
    {595.276, 841.89},  {419.528, 595.276}, {298, 419.528}, {310, 626}, {612, 1008}, {612, 792},
    {297, 684},         {216, 360},         {252, 360},     {288, 432}, {360, 504},
};

}  // namespace

pageSize pageSizeOf(const model::media_ptr& media) {
  if (!media) return builtInSizes[0];
  if (media->type >= 0 && media->type < static_cast<int>(sizeof builtInSizes / sizeof builtInSizes[0]))
    return builtInSizes[media->type];
  return {media->width * 72.0 / 2540.0, media->height * 72.0 / 2540.0};
}

}  // namespace airprint
}  // namespace pressbridge
