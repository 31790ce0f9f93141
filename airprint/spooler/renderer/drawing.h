// The print objects' own loading and drawing, linked into the renderer.
#pragma once

namespace pressbridge {
namespace renderer {
// From now on the print objects of this program load and draw documents
// themselves.
void drawHere();
}  // namespace renderer
}  // namespace pressbridge
